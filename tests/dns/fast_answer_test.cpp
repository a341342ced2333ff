// The DNS server's answer for common fake-IP questions: the same answer the
// service gives, and no heap allocation once the name has its address. The
// heap is watched by replacing operator new.
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "component/trie/trie.h"
#include "dns/fast_answer.h"

namespace {
// Packs questions into wire form, hands them to AnswerFakeIPQuery, unpacks the reply to check its
// fields, and then repeats the call while counting allocations. The replaced operator new below
// raises this counter; being per thread, it ignores what other threads allocate. The hosts table,
// the address pool and the skipper are set up first, since the later zero-length results depend on
// them. The hosts table is installed through a global setter and has to be taken out again at the
// end.
thread_local long t_allocations = 0;
}

void* operator new(std::size_t n) {
  ++t_allocations;
  // malloc(0) may return null without having failed, so a size of zero asks for one byte and null
  // can only mean failure.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single form, so an array is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
// Memory comes from malloc, so each form of delete has to end in free; the size is not needed.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vornik::dns {
namespace {

class Table final : public resolver::Hosts {
 public:
  // The table holds the name without the final dot, while the question below is for "hosts.test.".
  std::optional<resolver::HostValue> Search(std::string_view host) const override {
    if (host == "hosts.test") return resolver::HostValue{{*IpAddr::Parse("10.0.0.1")}, ""};
    return std::nullopt;
  }
};

class SetFilter final : public DomainMatcher {
 public:
  explicit SetFilter(DomainSet set) : set_(std::move(set)) {}
  bool MatchDomain(std::string_view name) const override { return set_.Has(name); }

 private:
  DomainSet set_;
};

// Pack returns a value that is true on failure, hence the expectation of false.
std::string Wire(const Msg& m) {
  std::string out;
  EXPECT_FALSE(Pack(m, out));
  return out;
}

TEST(FastAnswer, SameAnswerAsTheServiceWithoutAllocating) {
  resolver::SetHosts(std::make_shared<Table>());
  EnhancerOptions o;
  o.mode = DNSMode::FakeIP;
  o.pool = *fakeip::Pool::New({*IpPrefix::Parse("198.18.0.1/16"), false});
  o.fake_ip_ttl = 3;
  DomainSetBuilder filter;
  ASSERT_FALSE(filter.Insert("+.real.test"));
  auto skipper = std::make_shared<Skipper>();
  skipper->host.push_back(std::make_shared<SetFilter>(filter.Build()));
  o.skipper = skipper;
  Service service(nullptr, std::make_shared<ResolverEnhancer>(o));

  Msg with_opt = Msg::Query("Site.Test.", TypeA);
  with_opt.id = 0xBEEF;
  RR opt;
  opt.name = ".";
  opt.type = TypeOPT;
  // An OPT record reuses its fields: the class holds the sender's UDP payload size and the TTL
  // holds flags.
  opt.rclass = 4096;
  opt.ttl = 0x8000;
  with_opt.extra.push_back(opt);
  std::uint8_t out[600];
  for (const Msg& q : {Msg::Query("site.test.", TypeA), with_opt}) {
    std::string wire = Wire(q);
    auto n = AnswerFakeIPQuery(service, reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(), out, sizeof out);
    ASSERT_GT(n, 0u);
    auto a = Unpack(std::span<const std::uint8_t>(out, n));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, q.id);
    EXPECT_TRUE(a->response && a->authoritative && a->recursion_available);
    ASSERT_EQ(a->answer.size(), 1u);
    // Both questions get this address, since the names differ only in case.
    EXPECT_EQ(a->answer[0].Ip().String(), "198.18.0.4");
    EXPECT_EQ(a->answer[0].ttl, 3u);
    EXPECT_EQ(a->question, q.question);
    if (!q.extra.empty()) {
      ASSERT_NE(a->Opt(), nullptr);
      // The size is the server's own and not the 4096 that was sent, whereas the flag is echoed.
      EXPECT_EQ(a->Opt()->rclass, 1232);
      EXPECT_EQ(a->Opt()->ttl, 0x8000u);
    }

    // The call above has already given the name its address, so only warm answers are counted.
    long before = t_allocations;
    for (int i = 0; i < 1000; ++i)
      AnswerFakeIPQuery(service, reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(), out, sizeof out);
    EXPECT_EQ(t_allocations - before, 0) << "allocations in 1,000 answers";
  }

  // Left to the service: hosts names, filtered names, other types, compressed or odd input.
  Msg two = Msg::Query("site.test.", TypeA);
  two.question.push_back(two.question[0]);
  for (const Msg& q : {Msg::Query("hosts.test.", TypeA), Msg::Query("www.real.test.", TypeA),
                       Msg::Query("site.test.", TypeTXT), Msg::Query("site.test.", TypeAAAA), two}) {
    std::string wire = Wire(q);
    EXPECT_EQ(AnswerFakeIPQuery(service, reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(), out,
                                sizeof out), 0u)
        << q.question[0].name;
  }
  // The name is a pointer to offset 12, which is where the pointer itself stands. The length is
  // passed because the zero bytes would otherwise end the string.
  std::string pointer("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\xc0\x0c\x00\x01\x00\x01", 18);
  EXPECT_EQ(AnswerFakeIPQuery(service, reinterpret_cast<const std::uint8_t*>(pointer.data()), pointer.size(), out,
                              sizeof out), 0u);
  resolver::SetHosts(nullptr);
}

}  // namespace
}  // namespace vornik::dns
