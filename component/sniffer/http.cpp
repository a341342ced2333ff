/*
 * Finds the host name in the opening bytes of a cleartext HTTP connection. SniffHTTP tells HTTP/2
 * from HTTP/1 by the connection preface, and both paths hand the raw host to HostResult, which
 * normalizes it and refuses IP addresses. Nothing is kept between calls: parsing restarts at the
 * first byte, so after NeedMore the caller must pass the earlier bytes again together with the new
 * ones.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

#include <nghttp2/nghttp2.h>

#include "common/net/addr.h"
#include "component/sniffer/sniffer.h"

namespace vornik::sniffer {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "CONNECT", "PATCH", "TRACE"};

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Port, brackets and trailing dots off, lower-cased.
Sniffed HostResult(std::string_view host) {
  std::string h(host);
  // A bracketed host is an IPv6 literal whose colons must survive: "[2001:db8::1]:443" gives
  // "2001:db8::1". Otherwise a port is cut only if there is exactly one colon, which leaves an
  // unbracketed IPv6 address whole for the IP check.
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    h = h.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (auto colon = h.rfind(':'); colon != std::string::npos && h.find(':') == colon) {
    h.resize(colon);
  }
  while (!h.empty() && h.back() == '.') h.pop_back();
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  if (h.empty()) return Sniffed::Fail(ErrNoDecision);
  if (IpAddr::Parse(h)) return Sniffed::Fail(ErrHostIsIP);
  return Sniffed::Found(std::move(h));
}

Sniffed SniffHTTP1(std::string_view text) {
  auto space = text.find(' ');
  if (space == std::string_view::npos) {
    // Without a space the method may still be arriving: "PO" starts POST and asks for 3 bytes,
    // while "XY" starts no method and fails at once.
    for (auto m : kMethods)
      if (text.size() < m.size() && IEquals(m.substr(0, text.size()), text)) return Sniffed::More(text.size() + 1);
    return Sniffed::Fail(ErrNotHTTP);
  }
  std::string_view method = text.substr(0, space);
  if (std::none_of(std::begin(kMethods), std::end(kMethods), [&](auto m) { return IEquals(m, method); }))
    return Sniffed::Fail(ErrNotHTTP);
  auto eol = text.find("\r\n");
  if (eol == std::string_view::npos) return Sniffed::More(text.size() + 1);
  if (eol + 2 <= 13) return Sniffed::Fail(ErrNoDecision);
  std::string_view line = text.substr(0, eol);
  std::string_view target = line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  if (!target.empty() && target.front() != '*' && target.front() != '/') {
    std::string_view rest = target;
    if (auto s = rest.find("://"); s != std::string_view::npos) rest = rest.substr(s + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.empty()) return HostResult(rest);
  }
  std::size_t pos = eol + 2;
  for (;;) {
    auto next = text.find("\r\n", pos);
    if (next == std::string_view::npos) return Sniffed::More(text.size() + 1);
    std::string_view header = text.substr(pos, next - pos);
    if (header.empty()) return Sniffed::Fail(ErrNoDecision);
    auto colon = header.find(':');
    if (colon != std::string_view::npos && IEquals(Trim(header.substr(0, colon)), "host"))
      return HostResult(Trim(header.substr(colon + 1)));
    pos = next + 2;
  }
}

struct Inflater {
  nghttp2_hd_inflater* p = nullptr;
  Inflater() { nghttp2_hd_inflate_new(&p); }
  ~Inflater() {
    if (p) nghttp2_hd_inflate_del(p);
  }
};

Sniffed SniffHTTP2(std::span<const std::uint8_t> d) {
  std::size_t pos = kPreface.size();
  bool first = true;
  std::uint32_t stream = 0;
  Inflater inf;
  if (!inf.p) return Sniffed::Fail(ErrNoDecision);
  std::string host;
  for (;;) {
    // The wanted length is the total from the start of the connection, not the number of missing
    // bytes.
    if (d.size() < pos + 9) return Sniffed::More(pos + 9);
    std::size_t len = std::size_t(d[pos]) << 16 | std::size_t(d[pos + 1]) << 8 | d[pos + 2];
    std::uint8_t type = d[pos + 3], flags = d[pos + 4];
    std::uint32_t sid = (std::uint32_t(d[pos + 5]) << 24 | std::uint32_t(d[pos + 6]) << 16 |
                         std::uint32_t(d[pos + 7]) << 8 | d[pos + 8]) & 0x7fffffff;
    if (len > 16384) return Sniffed::Fail(ErrNoDecision);
    if (first) {
      if (type != 0x4 || (flags & 1)) return Sniffed::Fail(ErrNoDecision);
      first = false;
    }
    if (type == 0x4 && (sid != 0 || len % 6 != 0 || ((flags & 1) && len != 0))) return Sniffed::Fail(ErrNoDecision);
    if (d.size() < pos + 9 + len) return Sniffed::More(pos + 9 + len);
    std::span<const std::uint8_t> payload = d.subspan(pos + 9, len);
    pos += 9 + len;
    // stream stays 0 until the first HEADERS frame; from then on only CONTINUATION frames of that
    // stream are accepted until END_HEADERS.
    bool headers = type == 0x1 && stream == 0;
    bool continuation = type == 0x9 && stream != 0;
    if (stream == 0 && !headers) continue;  // frames before the first HEADERS
    if (stream != 0 && (!continuation || sid != stream)) return Sniffed::Fail(ErrNoDecision);
    if (headers) {
      if (sid == 0) return Sniffed::Fail(ErrNoDecision);
      stream = sid;
      // The pad length byte comes first, then five priority bytes, and the padding sits at the
      // end. With both flags, 20 payload bytes and a pad of 4 leave 20 - 1 - 5 - 4 = 10 bytes of
      // header block.
      std::size_t pad = 0;
      if (flags & 0x8) {
        if (payload.empty()) return Sniffed::Fail(ErrNoDecision);
        pad = payload[0];
        payload = payload.subspan(1);
      }
      if (flags & 0x20) {
        if (payload.size() < 5) return Sniffed::Fail(ErrNoDecision);
        payload = payload.subspan(5);
      }
      if (pad > payload.size()) return Sniffed::Fail(ErrNoDecision);
      payload = payload.first(payload.size() - pad);
    }
    bool end_headers = (flags & 0x4) != 0;
    const std::uint8_t* in = payload.data();
    std::size_t left = payload.size();
    for (;;) {
      nghttp2_nv nv;
      int out = 0;
      // One call yields at most one header field and may consume only part of the input, hence the
      // loop. The inflater is kept for later CONTINUATION frames, because a field may be split
      // across frames.
      auto n = nghttp2_hd_inflate_hd2(inf.p, &nv, &out, in, left, end_headers ? 1 : 0);
      if (n < 0) return Sniffed::Fail(ErrNoDecision);
      in += n;
      left -= static_cast<std::size_t>(n);
      if (out & NGHTTP2_HD_INFLATE_EMIT) {
        std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        if (name == ":authority") return HostResult(value);
        if (name == "host" && host.empty()) host = value;
      }
      if (out & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inf.p);
        break;
      }
      // After an emitted field more may be pending even with no input left, so only a call that
      // emits nothing ends this frame.
      if (!(out & NGHTTP2_HD_INFLATE_EMIT) && left == 0) break;
    }
    if (end_headers) {
      if (!host.empty()) return HostResult(host);
      return Sniffed::Fail(ErrNoDecision);
    }
  }
}

}  // namespace

Sniffed SniffHTTP(std::span<const std::uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // A lone "P" could open either PRI or POST, so it waits for a second byte before a protocol is
  // chosen.
  if (text.size() < kPreface.size() && kPreface.substr(0, text.size()) == text) return Sniffed::More(text.size() + 1);
  if (text.substr(0, kPreface.size()) == kPreface) return SniffHTTP2(data);
  return SniffHTTP1(text);
}

}  // namespace vornik::sniffer
