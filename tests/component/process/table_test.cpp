// Row matching on synthetic tables: which socket owns a connection's source.
#include "component/process/table.h"

#include <gtest/gtest.h>

#include <vector>

#include "component/process/process.h"

namespace vornik::process {
namespace {

IpAddr Ip(const char* text) { return *IpAddr::Parse(text); }

TEST(RowMatches, Cases) {
  struct Case {
    const char* name;
    bool tcp;
    SocketRow row;
    const char* src;
    std::uint16_t port;
    bool want;
  };
  const Case cases[] = {
      {"udp wildcard serves any source", false, {Ip("0.0.0.0"), 5353}, "192.168.1.10", 5353, true},
      {"udp v6 wildcard serves IPv4 too", false, {Ip("::"), 5353}, "192.168.1.10", 5353, true},
      {"udp exact address", false, {Ip("127.0.0.1"), 40000}, "127.0.0.1", 40000, true},
      {"udp other address", false, {Ip("127.0.0.1"), 40000}, "127.0.0.2", 40000, false},
      {"udp other port", false, {Ip("0.0.0.0"), 40000}, "127.0.0.1", 40001, false},
      {"tcp established exact", true, {Ip("10.0.0.5"), 51000, true}, "10.0.0.5", 51000, true},
      {"tcp listening on the port", true, {Ip("10.0.0.5"), 51000, false}, "10.0.0.5", 51000, false},
      {"tcp never matches the wildcard", true, {Ip("0.0.0.0"), 51000, true}, "10.0.0.5", 51000, false},
      {"mapped row counts as IPv4", true, {Ip("::ffff:10.0.0.5"), 51000, true}, "10.0.0.5", 51000, true},
      {"mapped source counts as IPv4", true, {Ip("10.0.0.5"), 51000, true}, "::ffff:10.0.0.5", 51000, true},
      {"ipv6 exact", true, {Ip("2001:db8::7"), 443, true}, "2001:db8::7", 443, true},
      {"ipv6 differs", true, {Ip("2001:db8::7"), 443, true}, "2001:db8::8", 443, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RowMatches(c.row, c.tcp, Ip(c.src), c.port), c.want) << c.name;
  }
}

TEST(MatchRow, FirstMatchWins) {
  std::vector<SocketRow> rows = {
      {Ip("127.0.0.1"), 80, true, 10},
      {Ip("0.0.0.0"), 53, false, 11},
      {Ip("127.0.0.1"), 53, false, 12},
  };
  const SocketRow* row = MatchRow(rows, false, Ip("127.0.0.1"), 53);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->owner, 11u);
  EXPECT_EQ(MatchRow(rows, true, Ip("127.0.0.1"), 53), nullptr);
  EXPECT_EQ(MatchRow({}, true, Ip("127.0.0.1"), 53), nullptr);
}

// Builds an owner table the way the Windows calls return it.
class TableBuilder {
 public:
  TableBuilder(OwnerTable kind) : kind_(kind) { bytes_.resize(4); }
  TableBuilder& Row(const char* ip, std::uint16_t port, std::uint32_t pid, std::uint32_t state = 5) {
    static constexpr std::size_t kSize[] = {24, 12, 56, 28};
    std::size_t base = bytes_.size();
    bytes_.resize(base + kSize[static_cast<int>(kind_)]);
    std::uint8_t* r = bytes_.data() + base;
    auto addr = Ip(ip).Bytes();
    auto put32 = [](std::uint8_t* p, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    auto port_word = [&](std::uint8_t* p) {
      p[0] = static_cast<std::uint8_t>(port >> 8);
      p[1] = static_cast<std::uint8_t>(port);
    };
    switch (kind_) {
      case OwnerTable::TCP4:
        put32(r, state), std::copy_n(addr.begin(), 4, r + 4), port_word(r + 8), put32(r + 20, pid);
        break;
      case OwnerTable::UDP4:
        std::copy_n(addr.begin(), 4, r), port_word(r + 4), put32(r + 8, pid);
        break;
      case OwnerTable::TCP6:
        std::copy_n(addr.begin(), 16, r), port_word(r + 20), put32(r + 48, state), put32(r + 52, pid);
        break;
      case OwnerTable::UDP6:
        std::copy_n(addr.begin(), 16, r), port_word(r + 20), put32(r + 24, pid);
        break;
    }
    ++count_;
    put32(bytes_.data(), count_);
    return *this;
  }
  std::vector<std::uint8_t> Bytes() const { return bytes_; }

 private:
  OwnerTable kind_;
  std::uint32_t count_ = 0;
  std::vector<std::uint8_t> bytes_;
};

TEST(SearchOwnerTable, ReadsEveryLayout) {
  struct Case {
    const char* name;
    OwnerTable kind;
    std::vector<std::uint8_t> table;
    const char* src;
    std::uint16_t port;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"tcp4 skips a listening row", OwnerTable::TCP4,
       TableBuilder(OwnerTable::TCP4).Row("127.0.0.1", 5353, 100, 2).Row("127.0.0.1", 5353, 200).Bytes(), "127.0.0.1",
       5353, 200},
      {"udp4 wildcard", OwnerTable::UDP4,
       TableBuilder(OwnerTable::UDP4).Row("127.0.0.1", 5353, 1).Row("0.0.0.0", 5353, 2).Bytes(), "192.168.1.10",
       5353, 2},
      {"tcp6 exact", OwnerTable::TCP6,
       TableBuilder(OwnerTable::TCP6).Row("::1", 1, 1).Row("2001:db8::1", 62000, 777).Bytes(), "2001:db8::1", 62000,
       777},
      {"tcp6 listening only", OwnerTable::TCP6, TableBuilder(OwnerTable::TCP6).Row("::1", 8080, 9, 2).Bytes(), "::1",
       8080, std::nullopt},
      {"udp6 wildcard", OwnerTable::UDP6, TableBuilder(OwnerTable::UDP6).Row("::", 443, 31).Bytes(), "2001:db8::2",
       443, 31},
      {"no match", OwnerTable::UDP4, TableBuilder(OwnerTable::UDP4).Row("10.0.0.1", 53, 5).Bytes(), "10.0.0.1", 54,
       std::nullopt},
      {"empty", OwnerTable::TCP4, {}, "10.0.0.1", 54, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SearchOwnerTable(c.table, c.kind, Ip(c.src), c.port), c.want) << c.name;
  }
}

TEST(SearchOwnerTable, CountBeyondTheDataIsNotRead) {
  auto table = TableBuilder(OwnerTable::UDP4).Row("10.0.0.1", 53, 5).Bytes();
  table[0] = 0xff;  // claims 255 rows
  table.resize(table.size() + 5);  // and a torn sixth of one
  EXPECT_EQ(SearchOwnerTable(table, OwnerTable::UDP4, Ip("10.0.0.1"), 53), 5u);
  EXPECT_EQ(SearchOwnerTable(table, OwnerTable::UDP4, Ip("10.0.0.1"), 54), std::nullopt);
}

TEST(ProcessNames, PseudoProcessesAndFinalElements) {
  EXPECT_EQ(PseudoProcessPath(0), ":System Idle Process");
  EXPECT_EQ(PseudoProcessPath(4), ":System");
  EXPECT_EQ(PseudoProcessPath(8), std::nullopt);
  EXPECT_EQ(ProcessName(":System"), ":System");
  EXPECT_EQ(ProcessName("/usr/bin/curl"), "curl");
  EXPECT_EQ(ProcessName("curl"), "curl");
}

TEST(FindProcessMode, AsTheTunnelReadsIt) {
  struct Case {
    const char* text;
    Lookup want;
  };
  for (const Case& c : {Case{"strict", Lookup::OnDemand}, Case{"ALWAYS", Lookup::Always}, Case{"Off", Lookup::Never}}) {
    auto mode = ParseFindProcessMode(c.text);
    ASSERT_TRUE(mode) << c.text;
    EXPECT_EQ(LookupFor(*mode), c.want) << c.text;
  }
  auto bad = ParseFindProcessMode("sometimes");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid find process mode");
}

}  // namespace
}  // namespace vornik::process
