// A compact DNS wire codec: what the resolver, its upstream clients and the
// DNS service need, no more. Names are kept as presentation text with the
// trailing dot; record data is kept in uncompressed wire form, so a message
// packs back without the buffer it came from.
//
// The reader takes hostile input: truncation, compression loops, counts past
// the end, labels over 63 and names over 255 bytes are failures.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"

namespace vornik::dns {

enum Type : std::uint16_t {
  TypeA = 1, TypeNS = 2, TypeCNAME = 5, TypeSOA = 6, TypePTR = 12, TypeMX = 15, TypeTXT = 16,
  TypeAAAA = 28, TypeSRV = 33, TypeDNAME = 39, TypeOPT = 41, TypeSVCB = 64, TypeHTTPS = 65, TypeANY = 255,
};
inline constexpr std::uint16_t ClassINET = 1;

enum Rcode : std::uint8_t {
  RcodeSuccess = 0, RcodeFormatError = 1, RcodeServerFailure = 2, RcodeNameError = 3,
  RcodeNotImplemented = 4, RcodeRefused = 5,
};

struct Question {
  std::string name;  // "example.test."
  std::uint16_t qtype = 0;
  std::uint16_t qclass = ClassINET;
  friend bool operator==(const Question&, const Question&) = default;
};

struct RR {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t rclass = ClassINET;  // the UDP payload size for OPT
  std::uint32_t ttl = 0;
  std::string rdata;  // wire form, names uncompressed

  // The address of an A or AAAA record; invalid otherwise.
  IpAddr Ip() const;
};

struct Msg {
  std::uint16_t id = 0;
  bool response = false;
  std::uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool authenticated_data = false;
  bool checking_disabled = false;
  std::uint8_t rcode = 0;
  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> ns;
  std::vector<RR> extra;

  // A query for one question, recursion desired.
  static Msg Query(std::string_view name, std::uint16_t qtype);
  // The A and AAAA addresses of the answer section.
  std::vector<IpAddr> AnswerIPs() const;
  // The OPT record of the additional section, or null.
  RR* Opt();
};

// Reads one message; every malformed input is a failure.
Result<Msg> Unpack(std::span<const std::uint8_t> wire);
inline Result<Msg> Unpack(std::string_view wire) {
  return Unpack(std::span(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()));
}
// Appends the message to out (names not compressed). Fails for names that
// are not valid presentation text or records over 65535 bytes.
Error Pack(const Msg& m, std::string& out);

// "A", "AAAA", ... or "TYPE%d".
std::string TypeName(std::uint16_t type);
// Whether the codec knows the type by name.
bool KnownType(std::uint16_t type);
// The type a mnemonic names ("A", "AAAA", "TXT": upper case, as TypeName
// writes them); 0 for none.
std::uint16_t TypeFromName(std::string_view name);
// A record's data in presentation form, without the record's own fields:
// "192.0.2.1", "10 mail.example.test.", "\"text\"", or the generic
// "\# 4 c0000201" for types without a form of their own.
std::string RDataText(const RR& rr);
// "NOERROR", "SERVFAIL", ...
std::string RcodeName(std::uint8_t rcode);
// "example.test.\tIN\t A": a question as logs show it.
std::string QuestionText(const Question& q);
// "example.test" (lower-case, trailing dot added when missing), for names
// from users and configuration.
std::string Fqdn(std::string_view name);

// Wire name from presentation text, appended to out.
Error PackName(std::string_view name, std::string& out);

}  // namespace vornik::dns
