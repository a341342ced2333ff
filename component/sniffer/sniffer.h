// The sniffer: recovers the domain a client talks to from its first bytes
// (TLS ClientHello, HTTP/1 Host, HTTP/2 :authority, QUIC Initial) and the
// dispatcher that decides when to sniff and how a found domain is applied.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "constant/range.h"
#include "constant/tunnel.h"

namespace vornik::sniffer {

enum class Type : std::uint8_t { TLS, HTTP, QUIC };
std::string_view ToString(Type t);  // "TLS", "HTTP", "QUIC", else "Unknown"

extern const Error ErrAllFailed;        // "all sniffer failed"
extern const Error ErrUnsupported;      // "unsupported sniffer"
extern const Error ErrNotTLS;           // "not TLS header"
extern const Error ErrNotClientHello;   // "not client hello"
extern const Error ErrNotHTTP;          // "not an HTTP"
extern const Error ErrNoDecision;       // "not enough information for making a decision"
extern const Error ErrHostIsIP;         // "host is ip"
extern const Error ErrNotQUIC;          // "not QUIC"
extern const Error ErrNotInitial;       // "not QUIC initial packet"
extern const Error ErrDecryption;       // "QUIC decryption failed"

// One protocol sniffer's verdict on the bytes so far.
struct Sniffed {
  enum class Kind : std::uint8_t { Domain, NeedMore, Failed };
  Kind kind = Kind::Failed;
  std::string domain;
  std::size_t need = 0;  // wanted total length, for NeedMore
  Error error;

  static Sniffed Found(std::string d) { return {Kind::Domain, std::move(d), 0, {}}; }
  static Sniffed More(std::size_t n) { return {Kind::NeedMore, {}, n, {}}; }
  static Sniffed Fail(Error e) { return {Kind::Failed, {}, 0, std::move(e)}; }
  // "%v, need at least length: %d" for NeedMore.
  Error AsError() const;
};

Sniffed SniffTLS(std::span<const std::uint8_t> data);
Sniffed SniffHTTP(std::span<const std::uint8_t> data);
// The ClientHello handshake message alone (also what QUIC carries).
Sniffed ParseClientHello(std::span<const std::uint8_t> handshake);

// QUIC Initial packets of one flow, datagram by datagram.
class QuicSniffer {
 public:
  QuicSniffer();
  ~QuicSniffer();
  // Domain once the ClientHello is complete, NeedMore while waiting for
  // more packets, Failed when this flow cannot be sniffed.
  Sniffed Feed(std::span<const std::uint8_t> datagram);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

struct SnifferSettings {
  bool override_dest = true;
  IntRanges<std::uint16_t> ports;
};

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool Match(std::string_view domain) const = 0;
};
class AddrMatcher {
 public:
  virtual ~AddrMatcher() = default;
  virtual bool Match(const IpAddr& ip) const = 0;
};

struct Config {
  bool Enable = false;
  std::map<Type, SnifferSettings> Sniffers;
  std::vector<std::shared_ptr<const DomainMatcher>> ForceDomain, SkipDomain;
  std::vector<std::shared_ptr<const AddrMatcher>> SkipSrcAddress, SkipDstAddress;
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
};

Result<Config> ParseSniffer(const config::RawSniffer& raw);
Result<std::shared_ptr<SnifferDispatcher>> NewDispatcher(const Config& config);

}  // namespace vornik::sniffer
