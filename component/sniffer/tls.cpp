/*
 * Pulls the server name out of the first bytes of a TLS connection. SniffTLS walks the records,
 * joins their payloads and gives the joined bytes to ParseClientHello, which keeps no state and
 * starts again from the first byte each time a record is added. The outcome is a Sniffed value: a
 * name, a failure, or the length the input must reach before another try can get further.
 */
#include <algorithm>

#include "component/sniffer/sniffer.h"

namespace vornik::sniffer {

const Error ErrAllFailed = Error::New("all sniffer failed");
const Error ErrUnsupported = Error::New("unsupported sniffer");
const Error ErrNotTLS = Error::New("not TLS header");
const Error ErrNotClientHello = Error::New("not client hello");
const Error ErrNotHTTP = Error::New("not an HTTP");
const Error ErrNoDecision = Error::New("not enough information for making a decision");
const Error ErrHostIsIP = Error::New("host is ip");
const Error ErrNotQUIC = Error::New("not QUIC");
const Error ErrNotInitial = Error::New("not QUIC initial packet");
const Error ErrDecryption = Error::New("QUIC decryption failed");

namespace {
const Error ErrNeedMore = Error::New("need more data");

// Big-endian read, so the bytes 01 02 give 258. The caller must have checked that at + 1 lies
// inside d.
std::size_t U16(std::span<const std::uint8_t> d, std::size_t at) { return std::size_t(d[at]) << 8 | d[at + 1]; }
}  // namespace

std::string_view ToString(Type t) {
  switch (t) {
    case Type::TLS: return "TLS";
    case Type::HTTP: return "HTTP";
    case Type::QUIC: return "QUIC";
  }
  return "Unknown";
}

Error Sniffed::AsError() const {
  if (kind == Kind::NeedMore) return Errorf("%v, need at least length: %d", ErrNeedMore, need);
  return error;
}

Sniffed ParseClientHello(std::span<const std::uint8_t> d) {
  if (d.size() < 4) return Sniffed::More(4);
  if (d[0] != 1) return Sniffed::Fail(ErrNotClientHello);
  // The 24-bit body length does not count the 4 header bytes. The message may end beyond the bytes
  // received so far.
  const std::size_t end = 4 + (std::size_t(d[1]) << 16 | std::size_t(d[2]) << 8 | d[3]);
  std::size_t pos = 4 + 2 + 32;  // legacy version, random
  if (d.size() < pos + 1) return Sniffed::More(pos + 1);
  std::size_t sid = d[pos];
  if (sid > 32) return Sniffed::Fail(ErrNotClientHello);
  pos += 1 + sid;
  if (d.size() < pos + 2) return Sniffed::More(pos + 2);
  std::size_t suites = U16(d, pos);
  if (suites % 2) return Sniffed::Fail(ErrNotClientHello);
  pos += 2 + suites;
  if (d.size() < pos + 1) return Sniffed::More(pos + 1);
  pos += 1 + d[pos];
  if (pos >= end) return Sniffed::Fail(ErrNotClientHello);  // no extensions
  if (d.size() < pos + 2) return Sniffed::More(pos + 2);
  std::size_t ext_end = pos + 2 + U16(d, pos);
  // The extensions must close the message exactly, so ext_end can bound the lengths read below.
  if (ext_end != end) return Sniffed::Fail(ErrNotClientHello);
  pos += 2;
  while (pos < ext_end) {
    if (d.size() < pos + 4) return Sniffed::More(pos + 4);
    std::size_t type = U16(d, pos), len = U16(d, pos + 2);
    pos += 4;
    if (pos + len > ext_end) return Sniffed::Fail(ErrNotClientHello);
    // Type 0 is the server name. Other extensions are skipped by length alone, so pos may run past
    // the bytes received; the size check at the top of the loop then asks for more.
    if (type != 0) {
      pos += len;
      continue;
    }
    if (d.size() < pos + len) return Sniffed::More(pos + len);
    // For the name example.com, 11 bytes, the entry takes 14 and the extension 16, so the list
    // length must read 14.
    if (len < 2 || U16(d, pos) != len - 2) return Sniffed::Fail(ErrNotClientHello);
    std::size_t p = pos + 2, list_end = pos + len;
    while (p + 3 <= list_end) {
      std::uint8_t name_type = d[p];
      std::size_t name_len = U16(d, p + 1);
      p += 3;
      if (p + name_len > list_end) return Sniffed::Fail(ErrNotClientHello);
      if (name_type == 0) {
        std::string name(reinterpret_cast<const char*>(d.data() + p), name_len);
        if (!name.empty() && name.back() == '.') return Sniffed::Fail(ErrNotClientHello);
        return Sniffed::Found(std::move(name));
      }
      p += name_len;
    }
    return Sniffed::Fail(ErrNotClientHello);
  }
  return Sniffed::Fail(ErrNotTLS);
}

Sniffed SniffTLS(std::span<const std::uint8_t> data) {
  // Handshake bytes of the records so far, joined: a ClientHello may span
  // several records.
  std::vector<std::uint8_t> hs;
  std::size_t off = 0;
  for (;;) {
    if (data.size() < off + 5) return Sniffed::More(off + 5);
    if (data[off] != 22 || data[off + 1] != 3) return Sniffed::Fail(ErrNotTLS);
    std::size_t rlen = U16(data, off + 3);
    if (rlen > 16384) return Sniffed::Fail(ErrNotTLS);
    if (rlen == 0) return Sniffed::Fail(ErrNotClientHello);
    std::size_t avail = std::min(rlen, data.size() - off - 5);
    std::size_t base = hs.size();
    hs.insert(hs.end(), data.begin() + off + 5, data.begin() + off + 5 + avail);
    Sniffed r = ParseClientHello(hs);
    if (r.kind != Sniffed::Kind::NeedMore) return r;
    if (avail < rlen) {
      // Turns a count of handshake bytes into a length of data. If 6 bytes of a 10-byte first
      // record are here, the parser needs 39 and want is 44; the cap makes it 15, because another
      // record header follows there, not handshake bytes.
      std::size_t want = off + 5 + (r.need - base);
      return Sniffed::More(std::min(want, off + 5 + rlen));
    }
    off += 5 + rlen;
  }
}

}  // namespace vornik::sniffer
