// QUIC Initial packets protected the way a client protects them (RFC 9001
// section 5), with keys derived by OpenSSL's own HKDF: fixtures for the
// sniffer's tests and for end-to-end tests that send QUIC through the TUN.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornik::test::quic {

using Bytes = std::vector<std::uint8_t>;

struct Keys {
  Bytes key, iv, hp;
};

Bytes Hex(std::string_view h);
// Client Initial keys for a connection id: salt of the version, label
// prefix "quic" (v1, draft-29) or "quicv2".
Keys Derive(const std::string& salt_hex, const Bytes& dcid, const std::string& prefix);
// AES-128-ECB of one block, as header protection uses it.
Bytes Ecb(const Bytes& key, const std::uint8_t* block);
// One protected Initial packet carrying a CRYPTO frame with data at offset.
Bytes Initial(std::uint32_t version, std::uint8_t type_bits, const Bytes& dcid, const Keys& k, std::uint32_t pn,
              std::size_t offset, const Bytes& data);
// A ClientHello handshake message naming sni.
Bytes Hello(const std::string& sni);

inline constexpr const char* kSaltV1 = "38762cf7f55934b34d179ae6a4c80cadccbb7f0a";
inline constexpr const char* kSaltV2 = "0dede3def700a6db819381be6e269dcbf9bd2ed9";
inline constexpr const char* kSaltDraft29 = "afbfec289993d24c9e9786f19c6111e04390a899";

}  // namespace vornik::test::quic
