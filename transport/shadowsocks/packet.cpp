// Datagrams. Before 2022 each is [salt][sealed address and payload] under a
// per-packet subkey. 2022 with AES: [16-byte header (session id, packet id)
// under AES-ECB with the key][body sealed with the session's subkey, the
// header's last 12 bytes as nonce]. 2022 with ChaCha20: [24-byte nonce]
// [everything sealed with XChaCha20-Poly1305 under the key itself].
#include <bitset>
#include <cstring>

#include "transport/shadowsocks/crypto.h"
#include "transport/shadowsocks/shadowsocks.h"

namespace vornik::shadowsocks {

namespace {

// Turns an address and payload into one encrypted datagram and back, in three layouts chosen by
// the cipher method. Encode builds the plain header on the stack and seals it, the address and the
// payload into the caller's buffer; Decode opens the datagram in place, checks the 2022 fields and
// returns a view into it. Both share the codec's cipher objects and session state: the peer
// session a server decodes is echoed in its later responses, so a server has to decode a request
// before it encodes.
constexpr std::uint8_t kClientPacket = 0, kServerPacket = 1;
constexpr std::size_t kXNonce = 24;

// Packet ids seen of one peer session: a sliding window behind the newest.
class ReplayWindow {
 public:
  static constexpr std::uint64_t kSize = 1024;
  void Reset() {
    seen_.reset();
    top_ = 0;
    any_ = false;
  }
  // True when id is new (and now seen).
  bool Check(std::uint64_t id) {
    // Bit n of seen_ stands for id top_ - n. With top_ at 10, id 13 shifts the bits by 3, so 10
    // moves to bit 3 and 13 takes bit 0; a late 11 then tests bit 2 and passes once.
    if (!any_ || id > top_) {
      std::uint64_t shift = any_ ? id - top_ : kSize;
      // A jump of kSize or more leaves no old id inside the window, so it starts empty.
      seen_ = shift >= kSize ? std::bitset<kSize>() : seen_ << shift;
      seen_.set(0);
      top_ = id;
      any_ = true;
      return true;
    }
    std::uint64_t back = top_ - id;
    // An id 1024 or more behind the newest has no bit left to consult, so it is refused even if it
    // never arrived.
    if (back >= kSize || seen_.test(back)) return false;
    seen_.set(back);
    return true;
  }

 private:
  std::bitset<kSize> seen_;
  std::uint64_t top_ = 0;
  bool any_ = false;
};

}  // namespace

struct PacketCodec::Impl {
  MethodPtr method;
  bool server;
  // With 2022 AES these keep a session's subkey across packets; the other layouts key them again
  // for each datagram.
  AeadCipher seal, open;
  // 2022
  BlockCipher header_enc, header_dec;
  std::uint64_t session_id = 0, packet_id = 0;
  std::uint64_t peer_session = 0;
  bool have_peer = false;
  ReplayWindow window;

  bool AesHeader() const { return method->Is2022() && method->aead() != Method::Aead::ChaCha20Poly1305; }
  bool XChaCha() const { return method->Is2022() && method->aead() == Method::Aead::ChaCha20Poly1305; }

  // Keys the opening side for a peer session; a new session restarts the window.
  void PeerSession(std::uint64_t id) {
    // Staying on the same session must return early, or the window would forget its ids with each
    // packet.
    if (have_peer && id == peer_session) return;
    peer_session = id;
    have_peer = true;
    window.Reset();
    if (AesHeader()) {
      std::uint8_t salt[8];
      // The subkey's salt is the session id in big-endian, the same eight bytes the header
      // carries, so both ends derive the same key.
      PutBE64(salt, id);
      std::array<std::uint8_t, kMaxKeySize> key;
      SessionSubkey2022(method->Key(), salt, {key.data(), method->KeySize()});
      open.Init(method->aead(), {key.data(), method->KeySize()}, false);
    }
  }

  // XChaCha20 split in two: the first 16 nonce bytes and the 32-byte key give a one-packet subkey
  // here, and the caller puts the last 8 bytes into the ordinary nonce.
  void XChaChaKey(const std::uint8_t* nonce, bool seal_side) {
    std::array<std::uint8_t, 32> key;
    HChaCha20(std::span<const std::uint8_t, 32>(method->Key().data(), 32),
              std::span<const std::uint8_t, 16>(nonce, 16), key);
    (seal_side ? seal : open).Init(Method::Aead::ChaCha20Poly1305, key, seal_side);
  }
};

PacketCodec::PacketCodec(MethodPtr method, bool server) : impl_(std::make_unique<Impl>()) {
  impl_->method = std::move(method);
  impl_->server = server;
  if (impl_->method->Is2022()) {
    RandomBytes({reinterpret_cast<std::uint8_t*>(&impl_->session_id), 8});
    if (impl_->AesHeader()) {
      impl_->header_enc.Init(impl_->method->Key(), true);
      impl_->header_dec.Init(impl_->method->Key(), false);
      std::uint8_t salt[8];
      PutBE64(salt, impl_->session_id);
      std::array<std::uint8_t, kMaxKeySize> key;
      SessionSubkey2022(impl_->method->Key(), salt, {key.data(), impl_->method->KeySize()});
      impl_->seal.Init(impl_->method->aead(), {key.data(), impl_->method->KeySize()}, true);
    }
  }
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
PacketCodec::~PacketCodec() = default;

// Counts the longest address, so real datagrams are usually shorter. For 2022 the body comes to
// 278 bytes plus the tag, with 16 more for AES or 40 more for XChaCha.
std::size_t PacketCodec::Overhead() const {
  const Method& m = *impl_->method;
  if (!m.Is2022()) return m.SaltSize() + kMaxSocksaddrLen + kTagSize;
  std::size_t body = 1 + 8 + 8 + 2 + kMaxSocksaddrLen + kTagSize;  // the server's carries the client session
  return impl_->AesHeader() ? 16 + body : kXNonce + 16 + body;
}

Result<std::size_t> PacketCodec::Encode(const Socksaddr& addr, std::span<const std::uint8_t> payload,
                                        std::span<std::uint8_t> out) {
  Impl& c = *impl_;
  const Method& m = *c.method;
  // This one check covers all writes to out below, so a buffer that would just fit a short address
  // is still refused.
  if (out.size() < Overhead() + payload.size()) return Errorf("shadowsocks: packet of %d bytes too large", payload.size());
  std::uint8_t addr_buf[kMaxSocksaddrLen];
  std::size_t addr_len = PutSocksaddr(addr, addr_buf);
  if (addr_len == 0) return Errorf("shadowsocks: invalid address %s", addr.String());

  if (!m.Is2022()) {
    const std::size_t salt = m.SaltSize();
    RandomBytes(out.first(salt));
    std::array<std::uint8_t, kMaxKeySize> key;
    SessionSubkey(m.Key(), out.first(salt), {key.data(), m.KeySize()});
    c.seal.Init(m.aead(), {key.data(), m.KeySize()}, true);
    // A fixed nonce works because the random salt gives each datagram its own subkey.
    static constexpr std::uint8_t kZeroNonce[kNonceSize] = {};
    std::span<const std::uint8_t> pieces[2] = {{addr_buf, addr_len}, payload};
    if (!c.seal.Seal(kZeroNonce, pieces, out.data() + salt)) return Errorf("shadowsocks: seal failed");
    return salt + addr_len + payload.size() + kTagSize;
  }

  // type, timestamp, [client session], padding length (no padding), address, payload
  std::uint8_t head[8 + 8 + 1 + 8 + 8 + 2];
  std::size_t head_len = 0;
  std::uint8_t* ids = head;  // session id and packet id
  PutBE64(ids, c.session_id);
  // The id advances even if sealing fails later, so no id, and with it no AES body nonce, is used
  // twice in a session.
  PutBE64(ids + 8, c.packet_id++);
  std::uint8_t* p = head + 16;
  *p++ = c.server ? kServerPacket : kClientPacket;
  PutBE64(p, UnixSeconds());
  p += 8;
  if (c.server) {
    PutBE64(p, c.peer_session);
    p += 8;
  }
  PutBE16(p, 0);
  p += 2;
  // 27 bytes for a client and 35 for a server, whose header also holds the echoed session.
  head_len = static_cast<std::size_t>(p - head);

  if (c.AesHeader()) {
    // The separate header travels under the block cipher; the body's nonce
    // is its last 12 plain bytes.
    if (!c.header_enc.Apply(ids, out.data())) return Errorf("shadowsocks: seal failed");
    std::span<const std::uint8_t> pieces[3] = {{head + 16, head_len - 16}, {addr_buf, addr_len}, payload};
    if (!c.seal.Seal(ids + 4, pieces, out.data() + 16)) return Errorf("shadowsocks: seal failed");
    return 16 + head_len - 16 + addr_len + payload.size() + kTagSize;
  }
  RandomBytes(out.first(kXNonce));
  c.XChaChaKey(out.data(), true);
  std::uint8_t nonce[kNonceSize] = {};
  std::memcpy(nonce + 4, out.data() + 16, 8);
  std::span<const std::uint8_t> pieces[3] = {{head, head_len}, {addr_buf, addr_len}, payload};
  if (!c.seal.Seal(nonce, pieces, out.data() + kXNonce)) return Errorf("shadowsocks: seal failed");
  return kXNonce + head_len + addr_len + payload.size() + kTagSize;
}

Result<PacketCodec::Packet> PacketCodec::Decode(std::span<std::uint8_t> dg) {
  Impl& c = *impl_;
  const Method& m = *c.method;
  auto fail = [](Errc e) { return StreamError(make_error_code(e)); };

  std::uint8_t* body = nullptr;
  std::size_t body_len = 0;
  if (!m.Is2022()) {
    const std::size_t salt = m.SaltSize();
    // Also keeps the unsigned subtraction for body_len from wrapping.
    if (dg.size() < salt + kTagSize) return fail(Errc::short_packet);
    std::array<std::uint8_t, kMaxKeySize> key;
    SessionSubkey(m.Key(), dg.first(salt), {key.data(), m.KeySize()});
    c.open.Init(m.aead(), {key.data(), m.KeySize()}, false);
    static constexpr std::uint8_t kZeroNonce[kNonceSize] = {};
    if (!c.open.Open(kZeroNonce, dg.subspan(salt), dg.data() + salt)) return fail(Errc::bad_message);
    body = dg.data() + salt;
    body_len = dg.size() - salt - kTagSize;
  } else {
    std::uint8_t ids[16];
    // 11 bytes for a request and 19 for a response: the fixed fields, which are read below without
    // further length checks.
    std::size_t min_body = 1 + 8 + (c.server ? 0 : 8) + 2;
    if (c.AesHeader()) {
      if (dg.size() < 16 + min_body + kTagSize) return fail(Errc::short_packet);
      if (!c.header_dec.Apply(dg.data(), ids)) return fail(Errc::bad_message);
      std::uint64_t session = BE64(ids);
      // A forged header must not cost the window of the real session.
      bool known = c.have_peer && session == c.peer_session;
      std::uint64_t before = c.peer_session;
      bool had = c.have_peer;
      c.PeerSession(session);
      if (!c.open.Open(ids + 4, dg.subspan(16), dg.data() + 16)) {
        if (!known && had) c.PeerSession(before);
        return fail(Errc::bad_message);
      }
      body = dg.data() + 16;
      body_len = dg.size() - 16 - kTagSize;
    } else {
      if (dg.size() < kXNonce + 16 + min_body + kTagSize) return fail(Errc::short_packet);
      c.XChaChaKey(dg.data(), false);
      std::uint8_t nonce[kNonceSize] = {};
      std::memcpy(nonce + 4, dg.data() + 16, 8);
      if (!c.open.Open(nonce, dg.subspan(kXNonce), dg.data() + kXNonce)) return fail(Errc::bad_message);
      std::memcpy(ids, dg.data() + kXNonce, 16);
      body = dg.data() + kXNonce + 16;
      body_len = dg.size() - kXNonce - 16 - kTagSize;
      // The ids lie inside the sealed part here, so the session changes only after the tag has
      // verified.
      c.PeerSession(BE64(ids));
    }
    if (body_len < min_body) return fail(Errc::short_packet);
    std::uint8_t* p = body;
    // Both directions use the same master key, so the type byte is what turns away a packet of our
    // own direction.
    if (*p++ != (c.server ? kClientPacket : kServerPacket)) return fail(Errc::bad_header);
    if (!TimestampOK(BE64(p))) return fail(Errc::bad_timestamp);
    p += 8;
    if (!c.server) {
      if (BE64(p) != c.session_id) return fail(Errc::session_mismatch);
      p += 8;
    }
    std::size_t padding = BE16(p);
    p += 2;
    // Checked before p moves, so the remaining length cannot wrap. On a client with body_len 40,
    // padding 30 gives 19 + 30 = 49 and fails, while padding 5 leaves 16 bytes for address and
    // payload.
    if (static_cast<std::size_t>(p - body) + padding > body_len) return fail(Errc::bad_header);
    p += padding;
    // Marks the id as seen, so it runs after the checks above: a packet they reject does not use
    // up its id.
    if (!c.window.Check(BE64(ids + 8))) return fail(Errc::packet_replayed);
    body_len -= static_cast<std::size_t>(p - body);
    body = p;
  }
  auto addr = ParseSocksaddr({body, body_len});
  if (!addr) return fail(Errc::bad_header);
  // The payload may be empty, and it is valid only as long as the caller's datagram buffer.
  return Packet{std::move(addr->first), {body + addr->second, body_len - addr->second}};
}

}  // namespace vornik::shadowsocks
