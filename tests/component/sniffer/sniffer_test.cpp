// The TLS and HTTP sniffers on hand-built first flights: whole, split,
// short, and the ways a client's bytes can fail to name a host.
#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include "component/sniffer/sniffer.h"

namespace vornik::sniffer {
namespace {

using Bytes = std::vector<std::uint8_t>;

// High byte first, as TLS writes its lengths: 300 becomes 0x01, 0x2c. Bits above the low 16 are
// lost.
void Put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// A ClientHello handshake message naming sni (none when empty).
Bytes ClientHello(const std::string& sni) {
  Bytes body{3, 3};
  body.insert(body.end(), 32, 0xab);  // random
  body.push_back(0);                  // session id
  Put16(body, 2);
  body.push_back(0x13);
  body.push_back(0x01);
  body.push_back(1);  // compression methods
  body.push_back(0);
  Bytes ext;
  Put16(ext, 0x002b);  // supported_versions first, so the name is not at the start
  Put16(ext, 3);
  ext.push_back(2);
  Put16(ext, 0x0304);
  // With no name the whole extension is left out, not sent empty, which is how the test gets a
  // hello that names no host.
  if (!sni.empty()) {
    Put16(ext, 0);
    // Three nested lengths, for the extension, the name list and the name itself. A 16-byte name
    // gives 21, 19 and 16.
    Put16(ext, sni.size() + 5);
    Put16(ext, sni.size() + 3);
    ext.push_back(0);
    Put16(ext, sni.size());
    ext.insert(ext.end(), sni.begin(), sni.end());
  }
  Put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  // Message type 1 and a three-byte length, whose top byte is fixed at zero here.
  Bytes hs{1, 0};
  Put16(hs, body.size());
  hs.insert(hs.end(), body.begin(), body.end());
  return hs;
}

// The handshake message in TLS records of at most max bytes each.
Bytes Records(const Bytes& hs, std::size_t max) {
  Bytes out;
  // Each piece gets its own five-byte header. A 79-byte message with max 40 becomes pieces of 40
  // and 39 bytes, 89 in all. A max of zero would never advance.
  for (std::size_t off = 0; off < hs.size(); off += max) {
    std::size_t n = std::min(max, hs.size() - off);
    out.push_back(22);
    out.push_back(3);
    out.push_back(1);
    Put16(out, n);
    out.insert(out.end(), hs.begin() + off, hs.begin() + off + n);
  }
  return out;
}

// Folds the kind and the one field that goes with it into a string, so that a single comparison
// checks both.
std::string Describe(const Sniffed& r) {
  switch (r.kind) {
    case Sniffed::Kind::Domain: return "domain " + r.domain;
    case Sniffed::Kind::NeedMore: return "need " + std::to_string(r.need);
    case Sniffed::Kind::Failed: return "failed " + r.error.Message();
  }
  return "";
}

TEST(SniffTLS, FindsTheServerNameAcrossRecordsAndAsksForWhatIsMissing) {
  const Bytes one = Records(ClientHello("www.example.test"), 16384);
  // The hello is 79 bytes and its name starts at offset 63, so a cut at 40 puts the name wholly in
  // the second record.
  const Bytes split = Records(ClientHello("www.example.test"), 40);  // the name lies in a later record
  EXPECT_EQ(Describe(SniffTLS(one)), "domain www.example.test");
  EXPECT_EQ(Describe(SniffTLS(split)), "domain www.example.test");
  // Every prefix asks for more, never beyond what the record announces, and
  // the request grows until the whole hello is there.
  std::size_t last = 0;
  for (std::size_t n = 1; n < split.size(); ++n) {
    Sniffed r = SniffTLS(std::span(split).first(n));
    ASSERT_EQ(r.kind, Sniffed::Kind::NeedMore) << n;
    // A caller that reads until it has the requested number of bytes relies on this to make
    // progress.
    EXPECT_GT(r.need, n);
    EXPECT_LE(r.need, split.size());
    EXPECT_GE(r.need, last);
    last = r.need;
  }
  EXPECT_EQ(Describe(SniffTLS(Records(ClientHello(""), 16384))), "failed not TLS header");
  // A trailing dot makes the TLS sniffer refuse the name, while the HTTP sniffer below strips it
  // and accepts the host.
  EXPECT_EQ(Describe(SniffTLS(Records(ClientHello("trailing.test."), 16384))), "failed not client hello");
  Bytes http{'G', 'E', 'T', ' ', '/'};
  EXPECT_EQ(Describe(SniffTLS(http)), "failed not TLS header");
  // A record that announces no bytes is a failure, not a request for more.
  Bytes empty_record{22, 3, 1, 0, 0};
  EXPECT_EQ(Describe(SniffTLS(empty_record)), "failed not client hello");
}

TEST(SniffHTTP, RequestLinesAndHostHeaders) {
  // The want texts are in Describe's form. Unfinished input asks for one byte beyond what is
  // there: the 19 bytes ending in "Acc" give "need 20". The start of the HTTP/2 preface also asks
  // for more, whereas the unknown method BREW is refused.
  struct Case {
    std::string request, want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nAccept: */*\r\nHost: WWW.Example.TEST:8080\r\n\r\n", "domain www.example.test"},
      {"get /index HTTP/1.1\r\nhost:  trailing.test.  \r\n\r\n", "domain trailing.test"},
      {"GET http://user:pw@abs.test:81/x?y HTTP/1.1\r\nHost: other.test\r\n\r\n", "domain abs.test"},
      {"CONNECT conn.test:443 HTTP/1.1\r\n\r\n", "domain conn.test"},
      {"GET / HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n", "failed host is ip"},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", "failed host is ip"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "failed not enough information for making a decision"},
      {"GET / HTTP/1.1\r\nAcc", "need 20"},
      {"GET / HTTP/1.1", "need 15"},
      {"GE", "need 3"},
      {"GET /x\r\n", "failed not enough information for making a decision"},
      {"BREW / HTTP/1.1\r\nHost: a.test\r\n\r\n", "failed not an HTTP"},
      {"\x16\x03\x01", "failed not an HTTP"},
      {"PRI * HTTP/2.0\r\n", "need 17"},
  };
  for (const auto& c : cases) {
    Bytes b(c.request.begin(), c.request.end());
    EXPECT_EQ(Describe(SniffHTTP(b)), c.want) << c.request;
  }
}

// The nine-byte HTTP/2 frame header, high bytes first: 24 bits of payload length, type, flags and
// 32 bits of stream id. A 12-byte payload starts the frame with 0, 0, 12.
Bytes Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload) {
  Bytes f{static_cast<std::uint8_t>(payload.size() >> 16), static_cast<std::uint8_t>(payload.size() >> 8),
          static_cast<std::uint8_t>(payload.size()), type, flags, static_cast<std::uint8_t>(stream >> 24),
          static_cast<std::uint8_t>(stream >> 16), static_cast<std::uint8_t>(stream >> 8),
          static_cast<std::uint8_t>(stream)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Header block as a real client encodes it (Huffman strings, indexing).
Bytes Hpack(const std::vector<std::pair<std::string, std::string>>& headers) {
  // A new encoder for each call starts with an empty dynamic table, so the block can be decoded
  // without earlier ones.
  nghttp2_hd_deflater* d = nullptr;
  nghttp2_hd_deflate_new(&d, 4096);
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : headers) {
    // The entries point into the caller's strings instead of copying them, so headers must stay
    // alive until the block is encoded. The casts are there because nghttp2_nv has non-const
    // pointers.
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  // Sized for the worst case first, then cut to the number of bytes the encoder reports.
  Bytes out(nghttp2_hd_deflate_bound(d, nva.data(), nva.size()));
  auto n = nghttp2_hd_deflate_hd(d, out.data(), out.size(), nva.data(), nva.size());
  nghttp2_hd_deflate_del(d);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(SniffHTTP, Http2AuthorityFromTheHpackBlock) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // An HTTP/2 SETTINGS frame on stream 0. Its length must be a multiple of six, and 12 bytes make
  // two entries.
  Bytes settings = Frame(4, 0, 0, Bytes(12, 0));
  // The authority has mixed case and a port, and the expected domain is lower-case without the
  // port.
  Bytes block = Hpack({{":method", "GET"}, {":scheme", "https"}, {":authority", "H2.Example.TEST:443"}, {":path", "/"}});
  Bytes start(preface.begin(), preface.end());
  start.insert(start.end(), settings.begin(), settings.end());
  // The lambda runs at once, appends to start and returns a copy that is assigned back, so start
  // simply ends up one frame longer.
  start = [&] {
    Bytes wu = Frame(8, 0, 0, Bytes{0, 0, 0, 1});  // a frame before HEADERS is skipped
    start.insert(start.end(), wu.begin(), wu.end());
    return start;
  }();

  Bytes whole = start;
  // Type 1 is HEADERS, and flag 0x4 says that the header block ends in this frame.
  Bytes headers = Frame(1, 0x4, 1, block);
  whole.insert(whole.end(), headers.begin(), headers.end());
  EXPECT_EQ(Describe(SniffHTTP(whole)), "domain h2.example.test");

  // The block split over HEADERS and CONTINUATION.
  Bytes split = start;
  std::size_t half = block.size() / 2;
  // Without flag 0x4 the block goes on in the type 9 frame on the same stream. The cut ignores
  // field boundaries, so the pieces have to be joined for decoding.
  Bytes h1 = Frame(1, 0, 3, Bytes(block.begin(), block.begin() + half));
  Bytes h2 = Frame(9, 0x4, 3, Bytes(block.begin() + half, block.end()));
  split.insert(split.end(), h1.begin(), h1.end());
  split.insert(split.end(), h2.begin(), h2.end());
  EXPECT_EQ(Describe(SniffHTTP(split)), "domain h2.example.test");
  // Three bytes short, the last frame is incomplete, which has to ask for more and not fail.
  EXPECT_EQ(SniffHTTP(std::span(split).first(split.size() - 3)).kind, Sniffed::Kind::NeedMore);

  // HTTP/2 requires SETTINGS right after the preface, and a stream that goes straight to HEADERS
  // is refused even though its block is valid.
  Bytes no_settings(preface.begin(), preface.end());
  no_settings.insert(no_settings.end(), headers.begin(), headers.end());
  EXPECT_EQ(Describe(SniffHTTP(no_settings)), "failed not enough information for making a decision");
}

TEST(SnifferConfig, NamesPortsAndDefaults) {
  config::RawSniffer raw;
  raw.Enable = true;
  // Covers a single port, a reversed range in brackets with blanks, and an empty entry. The range
  // comes out ordered as 8999 to 9000 and the empty entry is dropped, which leaves two items.
  raw.Sniff["tls"].Ports = {"8443", " [9000 - 8999] ", ""};
  // The two names differ in case from their types, and both are found. Just this one turns
  // overriding off, so the TLS entry shows the value used when nothing is set.
  raw.Sniff["Http"].OverrideDest = false;
  auto c = ParseSniffer(raw);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(c->Sniffers.size(), 2u);
  const auto& tls = c->Sniffers.at(Type::TLS);
  ASSERT_EQ(tls.ports.Items().size(), 2u);
  EXPECT_EQ(tls.ports.Items()[1].start, 8999);
  EXPECT_EQ(tls.ports.Items()[1].end, 9000);
  EXPECT_TRUE(tls.override_dest);
  EXPECT_FALSE(c->Sniffers.at(Type::HTTP).override_dest);

  // Indexing the map is enough to create the entry. One unknown name fails the whole section,
  // although the other two entries parsed a moment ago.
  raw.Sniff["gopher"];
  auto bad = ParseSniffer(raw);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "not find the sniffer[gopher]");

  config::RawSniffer range;
  range.Sniff["TLS"].Ports = {"1-x"};
  EXPECT_EQ(ParseSniffer(range).error().Message(), "invalid range: 1-x");
}

}  // namespace
}  // namespace vornik::sniffer
