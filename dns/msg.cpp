/*
 * Turns DNS wire bytes into Msg values and back, and renders records and questions as text. Unpack
 * drives a bounds-checked Reader over the buffer and expands compressed names, so stored record
 * data needs nothing outside itself. Pack goes the other way and appends to the caller's string,
 * writing names in full. RDataText runs the same Reader over the stored data of a single record.
 * Failures travel as an Error that tests true; an empty one means success.
 */
#include "dns/msg.h"

#include <cctype>

#include "dns/internal.h"

namespace vornik::dns {

namespace {

const Error ErrTruncated = Error::New("dns: message truncated");

// A byte presentation text cannot carry as it is: "\\DDD".
void AppendDecimalEscape(std::string& out, unsigned char c) {
  // Backslash, three digits and the closing NUL fill the five bytes; byte 7 becomes \007.
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\%03u", c);
  out += buf;
}

// A cursor over a borrowed buffer, which must outlive it. The reads check Left() first and leave
// pos alone on failure. pos must not pass the end, since Left() is an unsigned subtraction and
// would wrap to a huge count.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> w) : w_(w) {}
  std::size_t pos = 0;
  std::size_t Left() const { return w_.size() - pos; }

  bool U8(std::uint8_t& v) {
    if (Left() < 1) return false;
    v = w_[pos++];
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (Left() < 2) return false;
    v = static_cast<std::uint16_t>(w_[pos] << 8 | w_[pos + 1]);
    pos += 2;
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (Left() < 4) return false;
    v = std::uint32_t(w_[pos]) << 24 | std::uint32_t(w_[pos + 1]) << 16 | std::uint32_t(w_[pos + 2]) << 8 | w_[pos + 3];
    pos += 4;
    return true;
  }
  // Appends to out instead of replacing it, which lets ReadRData gather the pieces of one record
  // in a single string.
  bool Bytes(std::size_t n, std::string& out) {
    if (Left() < n) return false;
    out.append(reinterpret_cast<const char*>(w_.data() + pos), n);
    pos += n;
    return true;
  }

  // A possibly compressed name. Pointers must go strictly backwards, which
  // rules out loops; the text is built with escapes for odd bytes, and the
  // wire form (uncompressed) is appended to wire when given.
  Error Name(std::string& text, std::string* wire) {
    text.clear();
    std::size_t p = pos;
    // A name read at 40 may jump to 12, and from there only below 12, so the chain of jumps has to
    // end.
    std::size_t limit = pos;  // a pointer must point below this
    bool jumped = false;
    // Starts at 1 for the closing zero byte, so the limit of 255 applies to the whole expanded
    // name.
    std::size_t wire_len = 1;
    for (;;) {
      if (p >= w_.size()) return ErrTruncated;
      std::uint8_t len = w_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= w_.size()) return ErrTruncated;
        std::size_t target = std::size_t(len & 0x3F) << 8 | w_[p + 1];
        if (target >= limit) return Error::New("dns: bad compression pointer");
        // Only the first jump decides where reading resumes: just past its two bytes. Labels after
        // it lie elsewhere in the message and must not move pos.
        if (!jumped) pos = p + 2;
        jumped = true;
        limit = target;
        p = target;
        continue;
      }
      if (len & 0xC0) return Error::New("dns: bad label type");
      if (len == 0) {
        if (!jumped) pos = p + 1;
        break;
      }
      if (len > 63) return Error::New("dns: label too long");
      if (p + 1 + len > w_.size()) return ErrTruncated;
      wire_len += 1 + len;
      if (wire_len > 255) return Error::New("dns: name too long");
      if (wire) wire->push_back(static_cast<char>(len));
      for (std::size_t i = 0; i < len; ++i) {
        std::uint8_t c = w_[p + 1 + i];
        if (wire) wire->push_back(static_cast<char>(c));
        // A dot inside a label is escaped so that it can't be taken for a separator when PackName
        // reads the text back.
        if (c == '.' || c == '\\' || c <= ' ' || c >= 0x7F) {
          AppendDecimalEscape(text, c);
        } else {
          text.push_back(static_cast<char>(c));
        }
      }
      text.push_back('.');
      p += 1 + len;
    }
    if (wire) wire->push_back('\0');
    // No labels at all is the root name, written as a single dot.
    if (text.empty()) text = ".";
    return Error();
  }

 private:
  std::span<const std::uint8_t> w_;
};

// Record data whose embedded names may be compressed: copied with the names
// written out. Other types are copied as they are.
Error ReadRData(Reader& r, std::uint16_t type, std::size_t len, std::string& out) {
  // Where pos has to land. A compressed name may read labels from earlier in the message, but pos
  // moves only past its pointer, so comparing with end still measures this record's own bytes.
  std::size_t end = r.pos + len;
  if (r.Left() < len) return ErrTruncated;
  // Tests against end and not just the buffer, so a short record can't take bytes of the next one.
  // Once that holds, Bytes can't fail.
  auto fixed = [&](std::size_t n) -> Error {
    if (r.pos + n > end) return Error::New("dns: bad rdata");
    r.Bytes(n, out);
    return Error();
  };
  auto name = [&]() -> Error {
    // The text is thrown away here; what counts is the expanded wire form that Name appends to
    // out.
    std::string text;
    if (auto err = r.Name(text, &out)) return err;
    if (r.pos > end) return Error::New("dns: bad rdata");
    return Error();
  };
  Error err;
  // MX has a 2-byte preference before its name, SRV has priority, weight and port (6 bytes), and
  // SOA has two names followed by five 32-bit numbers (20 bytes). The chained conditions stop at
  // the first failure and leave it in err.
  switch (type) {
    case TypeCNAME: case TypeNS: case TypePTR: case TypeDNAME: err = name(); break;
    case TypeMX: if (!(err = fixed(2))) err = name(); break;
    case TypeSRV: if (!(err = fixed(6))) err = name(); break;
    case TypeSOA: if (!(err = name()) && !(err = name())) err = fixed(20); break;
    default: err = fixed(len); break;
  }
  if (err) return err;
  // Fields that end before the stated length are as wrong as fields that run past it.
  if (r.pos != end) return Error::New("dns: bad rdata");
  return Error();
}

Error ReadRR(Reader& r, RR& rr) {
  if (auto err = r.Name(rr.name, nullptr)) return err;
  std::uint16_t len = 0;
  if (!r.U16(rr.type) || !r.U16(rr.rclass) || !r.U32(rr.ttl) || !r.U16(len)) return ErrTruncated;
  return ReadRData(r, rr.type, len, rr.rdata);
}


// The length field is simply the size of rdata, because its names are already expanded and nothing
// is compressed on the way out.
Error PackRR(const RR& rr, std::string& out) {
  if (auto err = PackName(rr.name, out)) return err;
  if (rr.rdata.size() > 0xFFFF) return Error::New("dns: rdata too long");
  Put16(out, rr.type);
  Put16(out, rr.rclass);
  Put32(out, rr.ttl);
  Put16(out, static_cast<std::uint16_t>(rr.rdata.size()));
  out += rr.rdata;
  return Error();
}

}  // namespace

IpAddr RR::Ip() const {
  // The length test guards the copy: ReadRData takes A and AAAA data of whatever length the
  // message states.
  if (type == TypeA && rdata.size() == 4) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), rdata.data(), 4);
    return IpAddr::V4(b);
  }
  if (type == TypeAAAA && rdata.size() == 16) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), rdata.data(), 16);
    return IpAddr::V6(b);
  }
  return {};
}

// The id stays 0. The name goes through Fqdn, so it is lower-cased and ends in a dot.
Msg Msg::Query(std::string_view name, std::uint16_t qtype) {
  Msg m;
  m.recursion_desired = true;
  m.question.push_back({Fqdn(name), qtype, ClassINET});
  return m;
}

std::vector<IpAddr> Msg::AnswerIPs() const {
  std::vector<IpAddr> ips;
  for (const auto& rr : answer)
    if (auto ip = rr.Ip(); ip.Valid()) ips.push_back(ip);
  return ips;
}

// The pointer refers into extra, so adding or removing records there can invalidate it.
RR* Msg::Opt() {
  for (auto& rr : extra)
    if (rr.type == TypeOPT) return &rr;
  return nullptr;
}

Result<Msg> Unpack(std::span<const std::uint8_t> wire) {
  Reader r(wire);
  Msg m;
  std::uint16_t flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.U16(m.id) || !r.U16(flags) || !r.U16(qd) || !r.U16(an) || !r.U16(ns) || !r.U16(ar))
    return Error::New("dns: message shorter than its header");
  m.response = flags & 0x8000;
  m.opcode = (flags >> 11) & 0xF;
  m.authoritative = flags & 0x0400;
  m.truncated = flags & 0x0200;
  m.recursion_desired = flags & 0x0100;
  m.recursion_available = flags & 0x0080;
  m.authenticated_data = flags & 0x0020;
  m.checking_disabled = flags & 0x0010;
  m.rcode = flags & 0xF;
  // A question takes at least 5 bytes and a record 11: counts beyond what
  // the message could hold fail before anything is reserved.
  std::size_t need = std::size_t(qd) * 5 + (std::size_t(an) + ns + ar) * 11;
  // A bare header that claims 65535 answers would need 720885 bytes and fails here, before the
  // resize calls below allocate for it.
  if (need > r.Left()) return Error::New("dns: counts exceed the message");
  m.question.resize(qd);
  for (auto& q : m.question) {
    if (auto err = r.Name(q.name, nullptr)) return err;
    if (!r.U16(q.qtype) || !r.U16(q.qclass)) return ErrTruncated;
  }
  // The sections follow one another on the wire in this order, with no markers between them, so
  // they must be read in it.
  for (auto [count, section] : {std::pair{an, &m.answer}, std::pair{ns, &m.ns}, std::pair{ar, &m.extra}}) {
    section->resize(count);
    for (auto& rr : *section)
      if (auto err = ReadRR(r, rr)) return err;
  }
  return m;
}

// Writes a zero as a placeholder for each label's length and fills it in when the label ends.
// "ab.c." becomes 2 a b 1 c 0: the placeholder opened after the last dot stays zero and serves as
// the terminator. On failure out keeps the bytes already appended, so the caller has to discard
// them.
Error PackName(std::string_view name, std::string& out) {
  if (name.empty()) return Error::New("dns: empty name");
  if (name == ".") {
    out.push_back('\0');
    return Error();
  }
  std::size_t start = out.size();
  std::size_t len_at = out.size();
  out.push_back('\0');
  std::size_t label = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      // Catches a leading dot and two dots in a row. A zero length in the middle would end the
      // name early.
      if (label == 0) return Errorf("dns: bad name %q", name);
      out[len_at] = static_cast<char>(label);
      len_at = out.size();
      out.push_back('\0');
      label = 0;
      continue;
    }
    // An escaped byte is data even when it is a dot: \046 adds 0x2E to the current label without
    // starting a new one.
    if (c == '\\' && i + 3 < name.size() + 0 && std::isdigit(static_cast<unsigned char>(name[i + 1]))) {
      int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
      if (v > 255) return Errorf("dns: bad name %q", name);
      c = static_cast<char>(v);
      i += 3;
    } else if (c == '\\' && i + 1 < name.size()) {
      c = name[++i];
    }
    out.push_back(c);
    if (++label > 63) return Errorf("dns: label too long in %q", name);
  }
  // The last label is still open here, so its length is filled in and the terminator added by
  // hand.
  if (label > 0) {  // no trailing dot
    out[len_at] = static_cast<char>(label);
    out.push_back('\0');
  }
  // Measured from start, since out may already hold the header and other records.
  if (out.size() - start > 255) return Errorf("dns: name too long: %q", name);
  return Error();
}

// Appends to out and doesn't clear it. A failure part way leaves an incomplete message there.
Error Pack(const Msg& m, std::string& out) {
  Put16(out, m.id);
  std::uint16_t flags = static_cast<std::uint16_t>(
      (m.response ? 0x8000 : 0) | (m.opcode & 0xF) << 11 | (m.authoritative ? 0x0400 : 0) |
      (m.truncated ? 0x0200 : 0) | (m.recursion_desired ? 0x0100 : 0) | (m.recursion_available ? 0x0080 : 0) |
      (m.authenticated_data ? 0x0020 : 0) | (m.checking_disabled ? 0x0010 : 0) | (m.rcode & 0xF));
  Put16(out, flags);
  for (std::size_t n : {m.question.size(), m.answer.size(), m.ns.size(), m.extra.size()}) {
    // The header has 16 bits for each count; a larger one would be cut without notice.
    if (n > 0xFFFF) return Error::New("dns: too many records");
    Put16(out, static_cast<std::uint16_t>(n));
  }
  for (const auto& q : m.question) {
    if (auto err = PackName(q.name, out)) return err;
    Put16(out, q.qtype);
    Put16(out, q.qclass);
  }
  for (const auto* section : {&m.answer, &m.ns, &m.extra})
    for (const auto& rr : *section)
      if (auto err = PackRR(rr, out)) return err;
  return Error();
}

namespace {
struct TypeEntry {
  std::uint16_t type;
  const char* name;
};
// Searched in both directions, by number and by mnemonic, so an entry added here reaches
// KnownType, TypeName and TypeFromName together.
constexpr TypeEntry kTypes[] = {
    {1, "A"}, {2, "NS"}, {5, "CNAME"}, {6, "SOA"}, {12, "PTR"}, {13, "HINFO"}, {15, "MX"}, {16, "TXT"},
    {17, "RP"}, {18, "AFSDB"}, {24, "SIG"}, {25, "KEY"}, {28, "AAAA"}, {29, "LOC"}, {33, "SRV"}, {35, "NAPTR"},
    {36, "KX"}, {37, "CERT"}, {39, "DNAME"}, {41, "OPT"}, {42, "APL"}, {43, "DS"}, {44, "SSHFP"}, {45, "IPSECKEY"},
    {46, "RRSIG"}, {47, "NSEC"}, {48, "DNSKEY"}, {49, "DHCID"}, {50, "NSEC3"}, {51, "NSEC3PARAM"}, {52, "TLSA"},
    {53, "SMIMEA"}, {55, "HIP"}, {59, "CDS"}, {60, "CDNSKEY"}, {61, "OPENPGPKEY"}, {62, "CSYNC"}, {63, "ZONEMD"},
    {64, "SVCB"}, {65, "HTTPS"}, {99, "SPF"}, {108, "EUI48"}, {109, "EUI64"}, {249, "TKEY"}, {250, "TSIG"},
    {251, "IXFR"}, {252, "AXFR"}, {255, "ANY"}, {256, "URI"}, {257, "CAA"},
};
}  // namespace

bool KnownType(std::uint16_t type) {
  for (const auto& e : kTypes)
    if (e.type == type) return true;
  return false;
}

std::uint16_t TypeFromName(std::string_view name) {
  for (const auto& e : kTypes)
    if (name == e.name) return e.type;
  return 0;
}

// A case sets ok only when the data parses and nothing is left over. Otherwise the text built so
// far is dropped and the generic form returned, so an A record with 5 bytes shows as \# 5 and ten
// hex digits.
std::string RDataText(const RR& rr) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(rr.rdata.data());
  Reader r({data, rr.rdata.size()});
  std::string out, name;
  auto number = [&](auto v) {
    if (!out.empty()) out.push_back(' ');
    out += std::to_string(v);
  };
  auto next_name = [&]() {
    // Name returns an Error that is true on failure, hence the inverted result.
    if (r.Name(name, nullptr)) return false;
    if (!out.empty()) out.push_back(' ');
    out += name;
    return true;
  };
  bool ok = false;
  std::uint16_t a = 0, b = 0, c = 0;
  std::uint32_t v = 0;
  switch (rr.type) {
    case TypeA:
    case TypeAAAA:
      if (IpAddr ip = rr.Ip(); ip.Valid()) return ip.String();
      break;
    case TypeCNAME: case TypeNS: case TypePTR: case TypeDNAME:
      ok = next_name() && r.Left() == 0;
      break;
    case TypeMX:
      // The comma operator runs number for its effect; the condition takes the value of
      // next_name().
      ok = r.U16(a) && (number(a), next_name()) && r.Left() == 0;
      break;
    case TypeSRV:
      ok = r.U16(a) && r.U16(b) && r.U16(c) && (number(a), number(b), number(c), next_name()) && r.Left() == 0;
      break;
    case TypeSOA:
      ok = next_name() && next_name();
      for (int i = 0; ok && i < 5; ++i) {
        ok = r.U32(v);
        if (ok) number(v);
      }
      ok = ok && r.Left() == 0;
      break;
    case TypeTXT: {
      std::uint8_t len = 0;
      // TXT data is a run of strings, each behind its own length byte. Data without even one
      // string falls to the generic form, as does a length that runs past the end.
      ok = !rr.rdata.empty();
      while (ok && r.Left() != 0) {
        std::string piece;
        ok = r.U8(len) && r.Bytes(len, piece);
        if (!ok) break;
        if (!out.empty()) out.push_back(' ');
        out.push_back('"');
        for (unsigned char ch : piece) {
          if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(ch));
          } else if (ch < ' ' || ch >= 0x7F) {
            AppendDecimalEscape(out, ch);
          } else {
            out.push_back(static_cast<char>(ch));
          }
        }
        out.push_back('"');
      }
      break;
    }
    default:
      break;
  }
  if (ok) return out;
  // RFC 3597's generic form: what the data is, not a guess at its meaning.
  std::string generic = "\\# " + std::to_string(rr.rdata.size());
  // Empty data gives "\# 0" with no trailing space.
  if (!rr.rdata.empty()) generic.push_back(' ');
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char ch : rr.rdata) {
    generic.push_back(kHex[ch >> 4]);
    generic.push_back(kHex[ch & 15]);
  }
  return generic;
}

std::string TypeName(std::uint16_t type) {
  for (const auto& e : kTypes)
    if (e.type == type) return e.name;
  return "TYPE" + std::to_string(type);
}

std::string RcodeName(std::uint8_t rcode) {
  static const char* const names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
  // The table covers codes 0 to 5; code 9 gives "RCODE9".
  if (rcode < 6) return names[rcode];
  return "RCODE" + std::to_string(rcode);
}

std::string QuestionText(const Question& q) {
  std::string s = q.name;
  s += q.qclass == ClassINET ? "\tIN\t " : "\tCLASS" + std::to_string(q.qclass) + "\t ";
  s += TypeName(q.qtype);
  return s;
}

// An empty name becomes ".", the root.
std::string Fqdn(std::string_view name) {
  std::string s(name);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s.empty() || s.back() != '.') s.push_back('.');
  return s;
}

}  // namespace vornik::dns
