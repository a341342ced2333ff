// The DNS service's chain without a network: hosts (with aliases), fake-IP
// answers and their mapping back, the OPT record, truncation, SERVFAIL for
// failures, and the stream relay's framing.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/net/socket_stream.h"
#include "common/runtime.h"
#include "component/resolver/resolver.h"
#include "dns/service.h"
#include "tests/support/kernel_runtime.h"

namespace vornik::dns {
namespace {

[[maybe_unused]] const bool kRuntime = test::RunKernelRuntime();

template <class T>
T Await(asio::awaitable<T> op) {
  return test::AwaitOnKernel(std::move(op));
}

class TableHosts final : public resolver::Hosts {
 public:
  // Names are matched exactly, in lower case and without the final dot, so a query for "a.test."
  // only hits if the service normalizes it first. An entry holds either addresses or an alias,
  // never both.
  std::optional<resolver::HostValue> Search(std::string_view host) const override {
    if (host == "a.test") return resolver::HostValue{{*IpAddr::Parse("10.0.0.1"), *IpAddr::Parse("fd00::1")}, ""};
    if (host == "alias.test") return resolver::HostValue{{}, "a.test"};
    // nowhere.test has no entry here, so following this alias leads out of the table.
    if (host == "away.test") return resolver::HostValue{{}, "nowhere.test"};
    if (host == "many.test") {
      resolver::HostValue v;
      for (std::uint32_t i = 1; i <= 60; ++i) v.ips.push_back(IpAddr::V4(0x0a000000u + i));
      return v;
    }
    return std::nullopt;
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  // Hosts and service are process-wide, so they are set for each test and cleared in TearDown. The
  // new pool per test also makes the first fake address predictable.
  void SetUp() override {
    resolver::SetHosts(std::make_shared<TableHosts>());
    EnhancerOptions o;
    o.mode = DNSMode::FakeIP;
    o.pool = *fakeip::Pool::New({*IpPrefix::Parse("198.18.0.1/16"), false});
    // Differs from the 10 seconds of hosts answers, so the TTL shows which stage replied.
    o.fake_ip_ttl = 7;
    enhancer_ = std::make_shared<ResolverEnhancer>(o);
    // No resolver: whatever reaches the last stage fails.
    service_ = std::make_shared<Service>(nullptr, enhancer_);
    SetService(service_);
  }
  void TearDown() override {
    SetService(nullptr);
    resolver::SetHosts(nullptr);
  }
  // ctx may be null; when given, its type names the stage that answered.
  Result<Msg> Serve(Msg m, QueryContext* ctx = nullptr) { return Await(service_->ServeMsg(std::move(m), ctx)); }
  std::shared_ptr<ResolverEnhancer> enhancer_;
  std::shared_ptr<Service> service_;
};

TEST_F(ServiceTest, StagesAnswerInOrder) {
  QueryContext ctx;
  auto fake = Serve(Msg::Query("Site.Test.", TypeA), &ctx);
  ASSERT_TRUE(fake);
  EXPECT_EQ(ctx.type, "fakeip");
  ASSERT_EQ(fake->answer.size(), 1u);
  // The first address the fresh pool hands out; the stream test below relies on the same value.
  EXPECT_EQ(fake->answer[0].Ip().String(), "198.18.0.4");
  EXPECT_EQ(fake->answer[0].ttl, 7u);
  EXPECT_TRUE(fake->authoritative && fake->recursion_available);
  // The mapping back yields the name in lower case without its final dot, although "Site.Test."
  // was asked.
  EXPECT_EQ(enhancer_->FindHostByIP(*IpAddr::Parse("198.18.0.4")), "site.test");
  EXPECT_TRUE(enhancer_->IsFakeIP(*IpAddr::Parse("198.18.9.9")));
  EXPECT_FALSE(enhancer_->IsExistFakeIP(*IpAddr::Parse("198.18.9.9")));
  EXPECT_TRUE(enhancer_->IsFakeBroadcastIP(*IpAddr::Parse("198.18.255.255")));

  auto host = Serve(Msg::Query("a.test.", TypeA), &ctx);
  ASSERT_TRUE(host);
  EXPECT_EQ(ctx.type, "host");
  // The entry has one IPv4 and one IPv6 address; an A question gets only the former.
  ASSERT_EQ(host->answer.size(), 1u);
  EXPECT_EQ(host->answer[0].ttl, 10u);
  // Answers from hosts are recorded for the reverse lookup too, not just fake addresses.
  EXPECT_EQ(enhancer_->FindHostByIP(*IpAddr::Parse("10.0.0.1")), "a.test");
  // The entry has an IPv6 address, but IPv6 answers are off: fake-IP's empty answer.
  auto aaaa = Serve(Msg::Query("site.test.", TypeAAAA));
  ASSERT_TRUE(aaaa);
  EXPECT_TRUE(aaaa->answer.empty());
  EXPECT_EQ(aaaa->rcode, RcodeSuccess);
  // HTTPS questions also end at the fake-IP stage with an empty answer; passed on, they would fail
  // at the missing resolver.
  auto https = Serve(Msg::Query("site.test.", TypeHTTPS));
  ASSERT_TRUE(https);
  EXPECT_TRUE(https->answer.empty());

  auto alias = Serve(Msg::Query("alias.test.", TypeA));
  ASSERT_TRUE(alias);
  // The CNAME comes first, then the address of its target.
  ASSERT_EQ(alias->answer.size(), 2u);
  EXPECT_EQ(alias->answer[0].type, TypeCNAME);
  EXPECT_EQ(alias->answer[1].Ip().String(), "10.0.0.1");
  // An alias leaving the table asks for its target: here the fake-IP stage answers.
  auto away = Serve(Msg::Query("away.test.", TypeA));
  ASSERT_TRUE(away);
  ASSERT_EQ(away->answer.size(), 2u);
  // The reply must repeat the name that was asked, though the address was obtained for
  // nowhere.test.
  EXPECT_EQ(away->question[0].name, "away.test.");
  EXPECT_EQ(away->answer[0].type, TypeCNAME);
  EXPECT_EQ(enhancer_->FindHostByIP(away->answer[1].Ip()), "nowhere.test");

  auto none = Serve(Msg{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "at least one question is required");
  EXPECT_FALSE(Serve(Msg::Query("site.test.", TypeTXT)));  // on to the resolver, which is missing
}

TEST_F(ServiceTest, OptRecordIsAddedWithTheRequestsDoBit) {
  Msg q = Msg::Query("site.test.", TypeA);
  RR opt;
  opt.name = ".";
  opt.type = TypeOPT;
  // In an OPT record the class field holds the sender's UDP payload size and the TTL field holds
  // flags; 0x8000 is the DO bit.
  opt.rclass = 4096;
  opt.ttl = 0x8000;
  q.extra.push_back(opt);
  auto a = Serve(q);
  ASSERT_TRUE(a);
  ASSERT_NE(a->Opt(), nullptr);
  // The reply states its own size of 1232 rather than echoing 4096, while the DO bit is copied.
  EXPECT_EQ(a->Opt()->rclass, 1232);
  EXPECT_EQ(a->Opt()->ttl, 0x8000u);
  // A request without OPT must get none back.
  EXPECT_EQ(Serve(Msg::Query("site.test.", TypeA))->Opt(), nullptr);
}

// Pack returns something truthy on failure, hence EXPECT_FALSE; RelayDnsPacket follows the same
// convention.
std::string Packed(const Msg& m) {
  std::string out;
  EXPECT_FALSE(Pack(m, out));
  return out;
}

TEST_F(ServiceTest, PacketRelayTruncatesAndTurnsFailuresIntoServfail) {
  std::string out;
  auto query = Packed(Msg::Query("many.test.", TypeA));
  // The span only views query's bytes, so query has to outlive both relay calls.
  auto span = std::span(reinterpret_cast<const std::uint8_t*>(query.data()), query.size());
  ASSERT_FALSE(Await(RelayDnsPacket(span, out, 65535)));
  // The query has no OPT record, so 512 bytes is the limit even though the caller allows 65535.
  EXPECT_LE(out.size(), 512u);
  auto small = Unpack(out);
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->truncated);
  out.clear();
  // A limit of 0 turns truncation off.
  ASSERT_FALSE(Await(RelayDnsPacket(span, out, 0)));
  auto whole = Unpack(out);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->answer.size(), 60u);
  // Header 12, question 15 (11 for the name, 4 for type and class), and 16 per record: 2 pointer,
  // 2 type, 2 class, 4 TTL, 2 length, 4 address. That makes 987.
  EXPECT_EQ(out.size(), 12u + 15 + 60u * 16);  // each owner name a 2-byte pointer

  out.clear();
  auto txt = Packed(Msg::Query("site.test.", TypeTXT));
  // TXT goes on to the missing resolver. The failure is packed as a reply, so the relay itself
  // reports success.
  ASSERT_FALSE(Await(RelayDnsPacket(std::span(reinterpret_cast<const std::uint8_t*>(txt.data()), txt.size()), out, 0)));
  EXPECT_EQ(Unpack(out)->rcode, RcodeServerFailure);
  out.clear();
  // An empty packet has no header to answer to, so here the relay does return an error and writes
  // nothing.
  EXPECT_TRUE(Await(RelayDnsPacket(std::span<const std::uint8_t>(), out, 0)));
  EXPECT_TRUE(out.empty());
}

TEST_F(ServiceTest, StreamRelayAnswersEachFrameAndStopsAtOversizedOnes) {
  auto ex = Runtime::Get().Executor();
  // The relay owns one end of the pair and the test plays the client on the other.
  asio::local::stream_protocol::socket ours(ex), theirs(ex);
  asio::local::connect_pair(ours, theirs);
  auto relay = asio::co_spawn(ex, RelayDnsConn(std::make_shared<net::SocketStream>(std::move(theirs)),
                                               std::chrono::milliseconds(5000)),
                              asio::use_future);
  std::string q = Packed(Msg::Query("site.test.", TypeA));
  // Each message follows a two-byte big-endian length; this query has 27 bytes, so the frame
  // starts with 00 1B.
  std::string frame = std::string{static_cast<char>(q.size() >> 8), static_cast<char>(q.size())} + q;
  // Two frames in a single write: the relay has to split them by length, not by read.
  std::string two = frame + frame;
  asio::write(ours, asio::buffer(two));
  for (int i = 0; i < 2; ++i) {
    std::uint8_t len[2];
    asio::read(ours, asio::buffer(len));
    std::string body((len[0] << 8) | len[1], '\0');
    asio::read(ours, asio::buffer(body));
    EXPECT_EQ(Unpack(body)->answer.at(0).Ip().String(), "198.18.0.4");
  }
  asio::write(ours, asio::buffer(std::string("\x40\x01", 2)));  // 16385: over the limit
  // Waits for the relay to end; the oversized length alone must cause that, as our end is still
  // open.
  EXPECT_FALSE(relay.get());
  char c;
  boost::system::error_code ec;
  ours.read_some(asio::buffer(&c, 1), ec);
  // End of file rather than data: the relay closed its end without answering the oversized frame.
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace vornik::dns
