// Fake-IP pools: allocation order, reuse once full, the prefixes that leave
// nothing to hand out, persistence across a restart, and takeover on a
// configuration change.
#include <filesystem>

#include <gtest/gtest.h>

#include "component/cachefile/cachefile.h"
#include "component/fakeip/pool.h"
#include "constant/path.h"

namespace vornik::fakeip {
namespace {

namespace fs = std::filesystem;

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failure the
// caller holds a null pointer. The prefix must parse, since the result is dereferenced unchecked.
std::shared_ptr<Pool> Make(std::string_view prefix, bool persist = false) {
  auto p = Pool::New({*IpPrefix::Parse(prefix), persist});
  EXPECT_TRUE(p) << prefix;
  return p ? *p : nullptr;
}

std::string Ip(const IpAddr& ip) { return ip.String(); }

TEST(FakeIpPool, HandsOutAscendingAndAnswersTheSameNameAlike) {
  auto p = Make("198.18.0.1/16");
  EXPECT_EQ(Ip(p->Gateway()), "198.18.0.1");
  EXPECT_EQ(Ip(p->Broadcast()), "198.18.255.255");
  // The first address handed out is the network address plus 4: .0 to .3 stay out of use, the
  // gateway .1 among them.
  EXPECT_EQ(Ip(p->Lookup("a.test")), "198.18.0.4");
  EXPECT_EQ(Ip(p->Lookup("b.test")), "198.18.0.5");
  EXPECT_EQ(Ip(p->Lookup("c.test")), "198.18.0.6");
  EXPECT_EQ(Ip(p->Lookup("A.TEST")), "198.18.0.4");
  EXPECT_EQ(p->LookBack(*IpAddr::Parse("198.18.0.5")), "b.test");
  // An IPv4 address written in its IPv6-mapped form must find the same name.
  EXPECT_EQ(p->LookBack(*IpAddr::Parse("::ffff:198.18.0.5")), "b.test");
  EXPECT_FALSE(p->LookBack(*IpAddr::Parse("198.18.0.7")));
  EXPECT_FALSE(p->Exist(*IpAddr::Parse("198.18.0.7")));
  // Contains asks only about the range, so it holds for an address nobody was given, unlike Exist.
  EXPECT_TRUE(p->Contains(*IpAddr::Parse("198.18.200.1")));
  auto v6 = Make("fd00:18::/64");
  EXPECT_EQ(Ip(v6->Lookup("a.test")), "fd00:18::4");
}

TEST(FakeIpPool, FullPoolReusesTheLeastRecentlyUsedAddress) {
  // Eight addresses, less the first four and the broadcast address .7, leave three.
  auto p = Make("10.0.0.0/29");  // .4 .5 .6
  p->Lookup("one");
  p->Lookup("two");
  p->Lookup("three");
  EXPECT_EQ(p->LookBack(*IpAddr::Parse("10.0.0.4")), "one");  // one is in use again: two is oldest now
  EXPECT_EQ(Ip(p->Lookup("four")), "10.0.0.5");
  EXPECT_FALSE(p->Exist(*IpAddr::Parse("10.0.0.7")));
  EXPECT_EQ(p->LookBack(*IpAddr::Parse("10.0.0.5")), "four");
  // At this point three holds the least recently used address, because one and four were both
  // looked up after it.
  EXPECT_EQ(Ip(p->Lookup("two")), "10.0.0.6");  // two comes back on the next oldest
  EXPECT_EQ(p->Size(), 3u);
  EXPECT_FALSE(p->FlushFakeIP());
  // The flush also resets the position: allocation starts again at .4.
  EXPECT_EQ(Ip(p->Lookup("five")), "10.0.0.4");
}

TEST(FakeIpPool, PrefixesWithoutRoomAreRefused) {
  // A /30 or /126 ends at offset 3, one short of the first usable offset 4.
  for (const char* prefix : {"10.0.0.0/30", "10.0.0.0/32", "fd00::/126", "fd00::/128"}) {
    auto p = Pool::New({*IpPrefix::Parse(prefix), false});
    ASSERT_FALSE(p) << prefix;
    EXPECT_EQ(p.error().Message(), "ipnet don't have valid ip") << prefix;
  }
}

TEST(FakeIpPool, ReconfigurationKeepsAssignments) {
  auto old = Make("198.18.0.1/16");
  old->Lookup("a.test");
  old->Lookup("b.test");
  auto same = Make("198.18.0.1/16");
  same->CloneFrom(*old);
  EXPECT_EQ(Ip(same->Lookup("b.test")), "198.18.0.5");
  // The position is taken over as well as the pairs, so a new name gets .6 and not an address
  // already in use.
  EXPECT_EQ(Ip(same->Lookup("c.test")), "198.18.0.6");
  auto other = Make("10.10.0.0/16");
  other->CloneFrom(*old);
  // Pairs from another range are not carried over; a.test starts afresh at the new prefix.
  EXPECT_EQ(Ip(other->Lookup("a.test")), "10.10.0.4");
}

class PersistentPool : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("fakeip-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    path::SetHomeDir(home_.string());
  }
  void TearDown() override {
    // The cache file lives in the home directory, so it is closed before the directory goes.
    cachefile::Close();
    fs::remove_all(home_);
  }
  fs::path home_;
};

TEST_F(PersistentPool, RestartKeepsPairsAndPositionRangeChangeFlushes) {
  {
    auto p = Make("198.18.0.1/16", true);
    ASSERT_TRUE(p->Persistent());
    EXPECT_EQ(Ip(p->Lookup("a.test")), "198.18.0.4");
    EXPECT_EQ(Ip(p->Lookup("b.test")), "198.18.0.5");
    // Stores the allocation position. After the reopening, c.test continues at .6 because of it.
    p->StoreState();
  }
  cachefile::Close();
  {
    auto p = Make("198.18.0.1/16", true);
    EXPECT_EQ(Ip(p->Lookup("b.test")), "198.18.0.5");
    EXPECT_EQ(p->LookBack(*IpAddr::Parse("198.18.0.4")), "a.test");
    EXPECT_EQ(Ip(p->Lookup("c.test")), "198.18.0.6");
    p->StoreState();
  }
  cachefile::Close();
  {
    auto p = Make("10.20.0.0/16", true);
    EXPECT_FALSE(p->LookBack(*IpAddr::Parse("198.18.0.4")));
    EXPECT_EQ(Ip(p->Lookup("c.test")), "10.20.0.4");
  }
  // A wrapped small pool evicts the previous owner of each reused address.
  cachefile::Close();
  {
    auto p = Make("10.30.0.0/29", true);
    p->Lookup("one");
    p->Lookup("two");
    p->Lookup("three");
    // The fourth name wraps round to .4 and pushes out one, which then counts as new and gets .5,
    // the next in turn.
    EXPECT_EQ(Ip(p->Lookup("four")), "10.30.0.4");
    EXPECT_EQ(p->LookBack(*IpAddr::Parse("10.30.0.4")), "four");
    EXPECT_EQ(Ip(p->Lookup("one")), "10.30.0.5");
  }
}

}  // namespace
}  // namespace vornik::fakeip
