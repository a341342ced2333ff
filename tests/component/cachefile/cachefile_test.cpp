// The cache file against real files in a scratch home: persistence across a
// close, the storage limits, the separate key spaces of the fake-IP
// buckets, file mode, and a damaged file that must be replaced.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "component/cachefile/cachefile.h"
#include "component/cachefile/msgpack.h"
#include "constant/path.h"
#include "log/log.h"

namespace vornik::cachefile {
namespace {

namespace fs = std::filesystem;

// Gives each test a home directory of its own. The process id and test name in the path keep
// parallel runs apart, and removing the directory first clears anything left under a reused id.
class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("cachefile-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    path::SetHomeDir(home_.string());
    // Subscribed before a test first calls Available(), so messages logged while the file is being
    // opened are caught too.
    logs_ = log::Subscribe(log::Level::Debug);
  }
  void TearDown() override {
    // The file is closed before its directory is removed.
    Close();
    log::Unsubscribe(logs_);
    fs::remove_all(home_);
  }
  // Closes (committing everything) and opens again, as a restart would.
  void Reopen() {
    Close();
    ASSERT_TRUE(Available());
  }
  // Reads events until one matches and discards those it passes, so successive checks must follow
  // the order in which the messages were logged.
  bool Logged(std::string_view text) {
    while (auto e = logs_->TryNext())
      if (e->payload.find(text) != std::string::npos) return true;
    return false;
  }
  fs::path home_;
  std::shared_ptr<log::Subscription> logs_;
};

// Writes one record of each kind, then reads them all back after a close and reopen. The store v4
// is created before the reopen and used after it, so it must work with whichever file is open at
// the time of the call.
TEST_F(CacheFileTest, EverythingSurvivesARestartAndTheFileIsOwnerOnly) {
  ASSERT_TRUE(Available());
  SetSelected("G", "a");
  ETagRecord tag;
  tag.hash[0] = 7;
  tag.etag = "\"v1\"";
  tag.time = 1700000000;
  SetETagWithHash("http://x.test/p", tag);
  SetSubscriptionInfo("P", "upload=1; download=2");
  SetStorage("k", R"({"a":1})");
  FakeIpStore v4(false);
  v4.PutByHost("site.test", *IpAddr::Parse("198.18.0.4"));
  v4.PutByIP(*IpAddr::Parse("198.18.0.4"), "site.test");
  // Visible before the writer committed.
  EXPECT_EQ(GetStorage("k"), R"({"a":1})");
  Reopen();
  EXPECT_EQ(SelectedMap().at("G"), "a");
  auto got = GetETagWithHash("http://x.test/p");
  EXPECT_EQ(got.etag, "\"v1\"");
  EXPECT_EQ(got.hash[0], 7);
  EXPECT_EQ(got.time, 1700000000);
  EXPECT_EQ(GetSubscriptionInfo("P"), "upload=1; download=2");
  EXPECT_EQ(GetStorage("k"), R"({"a":1})");
  EXPECT_EQ(v4.GetByHost("site.test"), IpAddr::Parse("198.18.0.4"));
  EXPECT_EQ(v4.GetByIP(*IpAddr::Parse("198.18.0.4")), "site.test");
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "cache.db").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  SetStoreSelected(false);
  EXPECT_TRUE(SelectedMap().empty());
  // The setting is not tied to this test's file, so it is switched back on for later tests.
  SetStoreSelected(true);
}

TEST_F(CacheFileTest, FakeIpKeysNeverMeetNamesOrPoolState) {
  FakeIpStore v4(false);
  auto ip = *IpAddr::Parse("97.98.99.100");  // the bytes "abcd"
  v4.PutByIP(ip, "owner.test");
  // This host name has the same four bytes as the address above, so a shared key space would let
  // one record overwrite the other.
  v4.PutByHost("abcd", *IpAddr::Parse("198.18.0.9"));
  EXPECT_EQ(v4.GetByIP(ip), "owner.test");
  v4.PutState("key-offset-fake-ip", *IpAddr::Parse("198.18.0.20"));
  // The same text serves as pool state and as host name with different addresses, .20 and .30; the
  // state must keep .20.
  v4.PutByHost("key-offset-fake-ip", *IpAddr::Parse("198.18.0.30"));
  EXPECT_EQ(v4.GetState("key-offset-fake-ip"), IpAddr::Parse("198.18.0.20"));
  // Deleting an address removes its host record too; the families are apart.
  FakeIpStore v6(true);
  v6.PutByHost("owner.test", *IpAddr::Parse("fd00::4"));
  v4.PutByHost("owner.test", ip);
  // The address leads to "owner.test" through the record stored above, and that name's v4 entry
  // goes with it.
  v4.DelByIP(ip);
  EXPECT_FALSE(v4.GetByIP(ip));
  EXPECT_FALSE(v4.GetByHost("owner.test"));
  EXPECT_EQ(v6.GetByHost("owner.test"), IpAddr::Parse("fd00::4"));
  v4.FlushFakeIP();
  EXPECT_FALSE(v4.GetByHost("abcd"));
  EXPECT_FALSE(v4.GetState("key-offset-fake-ip"));
  Reopen();
  EXPECT_FALSE(v4.GetByHost("abcd"));
  // The v4 flush must leave the v6 record alone, on disk as well as in memory.
  EXPECT_TRUE(v6.GetByHost("owner.test"));
}

TEST_F(CacheFileTest, StorageLimitsEvictTheOldest) {
  // One value is 614,400 bytes and fits; two make 1,228,800 and do not, so storing the second
  // forces the first out.
  std::string big(600 * 1024, 'x');
  SetStorage("first", big);
  Sync();
  SetStorage("second", big);
  Sync();
  EXPECT_FALSE(GetStorage("first"));
  EXPECT_EQ(GetStorage("second")->size(), big.size());
  EXPECT_TRUE(Logged("[CacheFile] evict storage entry first to make room for second"));

  // One byte over the 64-byte key limit, so the entry is refused and not cut short.
  std::string key65(65, 'k');
  SetStorage(key65, "1");
  EXPECT_FALSE(GetStorage(key65));
  EXPECT_TRUE(Logged("key exceeds 64 bytes"));
  DeleteStorage("second");
  EXPECT_FALSE(GetStorage("second"));
}

TEST_F(CacheFileTest, DamagedFileIsReplacedNotTrusted) {
  {
    // The inner block closes the stream, so the bytes are on disk before Available() opens the
    // file.
    std::ofstream f(home_ / "cache.db", std::ios::binary);
    f << std::string(4096, '\x5a');
  }
  ASSERT_TRUE(Available());
  EXPECT_TRUE(Logged("[CacheFile] remove invalid cache file and create new one"));
  SetSubscriptionInfo("P", "x");
  // Reading the value back after a reopen shows that the replacement is a working file on disk.
  Reopen();
  EXPECT_EQ(GetSubscriptionInfo("P"), "x");
}

TEST_F(CacheFileTest, UnopenableFileMeansNoPersistence) {
  fs::create_directories(home_ / "cache.db");  // a directory where the file should be
  EXPECT_FALSE(Available());
  EXPECT_TRUE(Logged("[CacheFile] can't open cache file"));
  SetStorage("k", "1");
  // With no file open, writes and flushes must return quietly, and the read below finds nothing.
  FakeIpStore(false).FlushFakeIP();
  EXPECT_FALSE(GetStorage("k"));
}

TEST(MsgPack, HostileInputIsRefused) {
  msgpack::Map m{{"Data", std::basic_string<std::uint8_t>{1, 2}}, {"Time", msgpack::Timestamp{5, 6}}};
  auto wire = msgpack::Encode(m);
  ASSERT_TRUE(msgpack::Decode(wire));
  // Tries every proper prefix, from the empty string at 0 to one byte short of the whole, so input
  // ending inside any field must be refused.
  for (std::size_t cut = 0; cut < wire.size(); ++cut) EXPECT_FALSE(msgpack::Decode(wire.substr(0, cut))) << cut;
  // 0x81 opens a map of one entry, 0xa1 a one-character key, and 0xc6 a binary value whose length
  // field reads 4,294,967,295 with no data after it. The literal is split so that the letter a is
  // not read as another hex digit of \xa1.
  EXPECT_FALSE(msgpack::Decode("\x81\xa1" "a\xc6\xff\xff\xff\xff"));  // bin claiming 4 GiB
}

}  // namespace
}  // namespace vornik::cachefile
