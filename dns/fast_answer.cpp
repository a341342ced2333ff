/*
 * Parses one DNS query straight from its raw bytes and, when a fake pool covers it, writes the
 * reply without building a message. A check that fails returns 0, which leaves the query to the
 * ordinary path. The hosts table and the skipper are asked before the pool, so a name they claim
 * gets no fake address. The reply is the question copied back with new flags and counts, then one
 * record and, if asked for, an OPT.
 */
#include "dns/fast_answer.h"

#include <cstring>

#include "component/resolver/resolver.h"

namespace vornik::dns {

std::size_t AnswerFakeIPQuery(const Service& service, const std::uint8_t* q, std::size_t n, std::uint8_t* out,
                              std::size_t cap) {
  const auto& enhancer = service.Enhancer();
  const auto& o = enhancer->Options();
  if (o.mode != DNSMode::FakeIP || n < 12 + 5 || n > 512) return 0;
  // Refuses responses, opcodes other than 0, question counts other than 1, and answer or authority
  // records.
  if ((q[2] & 0xF8) != 0 || q[4] != 0 || q[5] != 1 || q[6] || q[7] || q[8] || q[9] || q[10] || q[11] > 1) return 0;
  char name[256];
  std::size_t len = 0, pos = 12;
  for (;;) {
    if (pos >= n) return 0;
    std::uint8_t l = q[pos++];
    if (l == 0) break;
    // Over 63 also covers compression pointers, which start at 0xC0 = 192. The length bound keeps
    // the writes below inside name.
    if (l > 63 || pos + l > n || len + l + 1 > 254) return 0;
    if (len) name[len++] = '.';
    for (std::uint8_t i = 0; i < l; ++i) {
      char c = static_cast<char>(q[pos + i]);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!plain) return 0;
      name[len++] = c;
    }
    pos += l;
  }
  if (len == 0 || pos + 4 > n) return 0;
  std::uint16_t qtype = static_cast<std::uint16_t>(q[pos] << 8 | q[pos + 1]);
  std::uint16_t qclass = static_cast<std::uint16_t>(q[pos + 2] << 8 | q[pos + 3]);
  std::size_t qend = pos + 4;
  if (qclass != ClassINET || (qtype != TypeA && qtype != TypeAAAA)) return 0;
  const auto& pool = qtype == TypeA ? o.pool : o.pool6;
  if (!pool) return 0;
  // The request's OPT record: root owner, type 41, 11 bytes with no options.
  bool has_opt = q[11] == 1;
  std::uint8_t do_bit = 0;
  if (has_opt) {
    if (n != qend + 11 || q[qend] != 0 || q[qend + 1] != 0 || q[qend + 2] != TypeOPT || q[qend + 9] || q[qend + 10])
      return 0;
    // The DNSSEC OK flag, echoed in the reply's OPT.
    do_bit = q[qend + 7] & 0x80;
  } else if (n != qend) {
    return 0;
  }
  std::string_view host(name, len);
  if (o.use_hosts && resolver::LookupHosts(host)) return 0;
  if (o.skipper && o.skipper->ShouldSkipped(host)) return 0;
  IpAddr ip = pool->Lookup(host);
  std::size_t alen = ip.Is4() ? 4 : 16;
  std::size_t total = qend + 12 + alen + (has_opt ? 11 : 0);
  // With qend at 30, an IPv4 answer and an OPT take 30 + 12 + 4 + 11 = 57 bytes.
  if (total > cap) return 0;
  // Keeps the id and the question. The other count bytes were checked above, so only 7 and 11 are
  // rewritten.
  std::memcpy(out, q, qend);
  out[2] = static_cast<std::uint8_t>(0x80 | 0x04 | (q[2] & 0x01));  // QR, AA, RD as asked
  out[3] = static_cast<std::uint8_t>(0x80 | (q[3] & 0x10));         // RA, CD as asked
  out[7] = 1;                                                        // one answer
  out[11] = has_opt ? 1 : 0;
  std::uint8_t* a = out + qend;
  std::uint32_t ttl = o.fake_ip_ttl;
  // 0xC00C is a compression pointer to offset 12, where the question's name starts.
  const std::uint8_t rr[12] = {0xC0, 0x0C, static_cast<std::uint8_t>(qtype >> 8), static_cast<std::uint8_t>(qtype),
                               0, 1, static_cast<std::uint8_t>(ttl >> 24), static_cast<std::uint8_t>(ttl >> 16),
                               static_cast<std::uint8_t>(ttl >> 8), static_cast<std::uint8_t>(ttl), 0,
                               static_cast<std::uint8_t>(alen)};
  std::memcpy(a, rr, sizeof rr);
  std::memcpy(a + 12, ip.Bytes().data(), alen);
  if (has_opt) {
    const std::uint8_t opt[11] = {0, 0, TypeOPT, 1232 >> 8, 1232 & 0xFF, 0, 0, do_bit, 0, 0, 0};
    std::memcpy(a + 12 + alen, opt, sizeof opt);
  }
  return total;
}

}  // namespace vornik::dns
