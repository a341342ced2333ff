/*
 * Checks that a DomainSet answers lookups by the meaning of its patterns, whether it came from
 * DomainSetBuilder, from a DomainTrie or from its binary form. Small helpers build a set, list it
 * and pass it through WriteBin and ReadDomainSetBin, and the tests reuse them on hand-picked,
 * random and damaged data. The random comparison sets the indexed lookup against the plain walk,
 * the trie and a separate matcher. The binary tests pin the refusal messages on tiny encodings,
 * then feed the reader truncated and damaged bytes. Random data comes from fixed seeds, so a
 * failing pattern list can be produced again.
 */
#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component/trie/domain_set_index.h"
#include "component/trie/trie.h"

namespace vornik {
namespace {

DomainSet SetOf(const std::vector<std::string>& patterns) {
  DomainSetBuilder builder;
  // Insert returns an error that converts to true on failure. EXPECT is used because gtest's
  // ASSERT macros can only leave a void function.
  for (const auto& p : patterns) EXPECT_FALSE(builder.Insert(p)) << p;
  return builder.Build();
}

// Collects into a sorted set, so comparisons do not depend on the order in which Foreach lists
// patterns. Each view is copied into a string of its own.
std::set<std::string> PatternsOf(const DomainSet& set) {
  std::set<std::string> out;
  set.Foreach([&](std::string_view p) {
    out.emplace(p);
    return true;
  });
  return out;
}

// Writes the set and reads it back. The reader advances the view it is given, so an empty view
// afterwards proves that it consumed exactly what WriteBin produced.
DomainSet RoundTrip(const DomainSet& set) {
  std::string bin;
  set.WriteBin(bin);
  std::string_view data = bin;
  auto read = ReadDomainSetBin(data);
  EXPECT_TRUE(read.ok()) << read.error().Message();
  EXPECT_TRUE(data.empty());
  return read.ok() ? std::move(*read) : DomainSet();
}

std::string Bin(const DomainSet& set) {
  std::string bin;
  set.WriteBin(bin);
  return bin;
}

// "+." takes the domain itself and any depth below it, a leading dot takes one or more labels
// below it but not the domain, and "*" stands for exactly one label. Thus dot.test fails against
// .dot.test, and a.b.star.test fails against *.star.test.
TEST(DomainSet, MatchesThePatternForms) {
  const DomainSet set = SetOf({"+.plus.test", ".dot.test", "*.star.test", "exact.test", "x.*.mid.test",
                               "Upper.TEST", "+.пример.рф"});
  const struct {
    const char* name;
    bool want;
  } cases[] = {
      {"plus.test", true},       {"a.b.plus.test", true},  {"aplus.test", false},
      {"a.dot.test", true},      {"dot.test", false},      {"a.b.dot.test", true},
      {"a.star.test", true},     {"star.test", false},     {"a.b.star.test", false},
      {"exact.test", true},      {"a.exact.test", false},  {"xact.test", false},
      {"x.y.mid.test", true},    {"x.mid.test", false},    {"z.y.mid.test", false},
      {"UPPER.test", true},      {"A.Plus.Test", true},    {"пример.рф", true},
      {"www.пример.рф", true},   {"a..plus.test", false},  {".plus.test", false},
      {"plus.test.", false},     {"", false},              {"test", false},
  };
  // The copy that went through the binary form must give the same answers as the set it was
  // written from.
  for (const DomainSet& s : {set, RoundTrip(set)})
    for (const auto& c : cases) EXPECT_EQ(s.Has(c.name), c.want) << c.name;
  EXPECT_TRUE(set.MatchDomain("a.plus.test"));
}

// A "+." pattern is listed as the two it covers, so +.example.test comes out as example.test and
// .example.test. Five inserted patterns therefore give seven, all in lower case.
TEST(DomainSet, ForeachYieldsPatternsAndBuildsTheSameSetAgain) {
  const DomainSet set = SetOf({"+.example.test", ".sub.test", "*.w.test", "EXACT.test", "+.пример.рф"});
  const std::set<std::string> want = {"example.test", ".example.test", ".sub.test", "*.w.test",
                                      "exact.test",   "пример.рф",     ".пример.рф"};
  EXPECT_EQ(PatternsOf(set), want);
  // Inserting the seven listed forms must lead back to the same listing, so splitting "+." loses
  // nothing.
  EXPECT_EQ(PatternsOf(SetOf({want.begin(), want.end()})), want);

  int calls = 0;
  // The callback returns true on call 1 and false on call 2, and a false result must end the
  // listing at once.
  set.Foreach([&](std::string_view) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(DomainSet, AbsentAndEmptySetsMatchNothing) {
  DomainSetBuilder builder;
  EXPECT_TRUE(builder.IsEmpty());
  EXPECT_TRUE(builder.Build().IsEmpty());
  ASSERT_FALSE(builder.Insert("example.test"));
  EXPECT_FALSE(builder.IsEmpty());
  builder.Reset();
  EXPECT_TRUE(builder.IsEmpty());

  // A default-constructed set has never seen a builder, yet lookups and listing must still work on
  // it.
  const DomainSet absent;
  EXPECT_FALSE(absent.Has("example.test"));
  EXPECT_TRUE(PatternsOf(absent).empty());
  EXPECT_TRUE(DomainTrie<int>().NewDomainSet().IsEmpty());

  ASSERT_FALSE(builder.Insert("example.test"));
  const DomainSet set = builder.Build();
  EXPECT_TRUE(set.Has("example.test"));
  EXPECT_TRUE(builder.IsEmpty()) << "Build empties the builder";
}

// Random patterns over a tiny alphabet, so that wildcards, shared labels and
// prefixes collide often. Labels include upper case, non-ASCII, a malformed
// UTF-8 sequence and one longer than the hash reads at once; names now and
// then hold a wildcard character as a label of its own.
std::string RandomName(std::mt19937& rng, bool pattern) {
  static const char* const kLabels[] = {"a",        "b",        "ab",         "ba",
                                        "c",        "Ab",       "x-1",        "\xC3\xA9",
                                        "\xA9\xC3", "a\xC3\xA9", "label-longer-than-16"};
  std::string out;
  const int n = 1 + static_cast<int>(rng() % 4);
  // A pattern gets "+." or "." in one case of six each. A name gets "+." or "*." in one of twenty
  // each, but never a leading dot, which would make it invalid.
  switch (rng() % (pattern ? 6 : 20)) {
    case 0: out = "+."; break;
    case 1: out = pattern ? "." : "*."; break;
    default: break;
  }
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '.';
    out += pattern && rng() % 5 == 0 ? "*" : kLabels[rng() % std::size(kLabels)];
  }
  return out;
}

// What a pattern means, written independently of both structures.
bool Matches(std::string_view pattern, std::string_view name) {
  auto split = [](std::string_view s) {
    auto labels = ValidAndSplitDomain(s);
    return std::move(labels.value());
  };
  auto p = split(pattern), n = split(name);
  // The count must not exceed the labels of either side, or the index would run below zero. The
  // callers below compare the sizes first and rely on && to stop there.
  auto tail_equal = [&](std::size_t count) {  // the last `count` labels
    for (std::size_t i = 1; i <= count; ++i)
      if (p[p.size() - i] != "*" && p[p.size() - i] != n[n.size() - i]) return false;
    return true;
  };
  // +.a.b splits into three labels, "+", "a" and "b", so a name needs at least two, and a.b itself
  // matches.
  if (p[0] == "+") return (n.size() >= p.size() - 1) && tail_equal(p.size() - 1);
  // .a.b also splits into three labels, the first one empty, but here the name needs at least
  // three, so a.b fails and x.a.b matches.
  if (p[0].empty()) return n.size() >= p.size() && tail_equal(p.size() - 1);
  return n.size() == p.size() && tail_equal(p.size());
}

// The set answers from its hash index; the trie walk it replaced, the trie
// and the reference above must all agree with it.
TEST(DomainSet, AgreesWithTheTrieOnRandomPatterns) {
  std::mt19937 rng(20240601);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> patterns;
    DomainTrie<int> trie;
    DomainSetBuilder builder;
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      patterns.push_back(RandomName(rng, true));
      // The value is the pattern's position in the list, which lets a search result be traced back
      // to its pattern below.
      ASSERT_FALSE(trie.Insert(patterns.back(), i));
      ASSERT_FALSE(builder.Insert(patterns.back()));
    }
    const DomainSet built = builder.Build();
    const DomainSet from_trie = trie.NewDomainSet();
    const DomainSet read = RoundTrip(built);
    // Serves as the reference for lookups without the index. It is made from the same built set,
    // so a difference can only come from how the lookup is done.
    const DomainSet walked = trie_detail::DomainSetAccess::WalkOnly(built);
    // Without this check a set that had silently fallen back to the walk would pass, since the
    // walk would be compared with itself.
    for (const DomainSet* set : {&built, &from_trie, &read})
      ASSERT_TRUE(trie_detail::DomainSetAccess::Indexed(*set)) << testing::PrintToString(patterns);
    EXPECT_EQ(PatternsOf(built), PatternsOf(from_trie));
    for (int i = 0; i < 100; ++i) {
      const std::string name = RandomName(rng, false);
      bool want = false;
      for (const auto& p : patterns) want = want || Matches(p, name);
      const auto* node = trie.Search(name);
      ASSERT_EQ(node != nullptr, want) << name << " in " << testing::PrintToString(patterns);
      if (node) {
        // Several patterns may match one name. Here the node found only has to belong to one of
        // them; which one wins is covered by the precedence table in the DomainTrie tests.
        ASSERT_TRUE(Matches(patterns[static_cast<std::size_t>(node->Data())], name));
      }
      // The set compares names reversed by characters, which is not one to
      // one on malformed UTF-8: \xA9\xC3 and \xC3\xA9 both reverse to
      // \xC3\xA9. There the set follows its walk, not the label meaning.
      const bool walk = walked.Has(name);
      auto malformed = [](std::string_view s) { return s.find("\xA9\xC3") != std::string_view::npos; };
      if (!malformed(name) && std::none_of(patterns.begin(), patterns.end(), malformed)) {
        ASSERT_EQ(walk, want) << name << " in " << testing::PrintToString(patterns);
      }
      ASSERT_EQ(built.Has(name), walk) << name << " in " << testing::PrintToString(patterns);
      ASSERT_EQ(from_trie.Has(name), walk) << name;
      ASSERT_EQ(read.Has(name), walk) << name;
    }
  }
}

// Keys the index does not serve leave the whole set to the walk.
TEST(DomainSet, SetsTheIndexCannotServeAreWalked) {
  // Every placement of "*" among seven labels: more than the index probes.
  std::vector<std::string> patterns;
  // Bit n of stars turns label n into "*", which gives 127 patterns. For 85, binary 1010101, the
  // result is *.l.*.l.*.l.*, the one that matches a.l.b.l.c.l.d below.
  for (unsigned stars = 1; stars < 128; ++stars) {
    std::string pattern;
    for (int label = 0; label < 7; ++label) pattern += std::string(label ? "." : "") + ((stars >> label) & 1 ? "*" : "l");
    patterns.push_back(pattern);
  }
  // Adds a subdomain form to the same set, so the walk has to serve both kinds: x.l and y.x.l
  // match, while l alone does not.
  patterns.push_back("+.x.l");
  const DomainSet many = SetOf(patterns);
  EXPECT_FALSE(trie_detail::DomainSetAccess::Indexed(many));
  const struct {
    const char* name;
    bool want;
  } cases[] = {{"a.l.b.l.c.l.d", true}, {"l.l.l.l.l.l.l", true}, {"a.b.c.d.e.f.g", true},
               {"a.b.c.d.e.f", false},  {"a.b.c.d.e.f.g.h", false}, {"y.x.l", true},
               {"x.l", true},           {"l", false}};
  for (const auto& c : cases) EXPECT_EQ(many.Has(c.name), c.want) << c.name;

  // A "*" further from the top-level label than the index keeps hashes for.
  std::string deep_labels;
  for (int i = 0; i < 70; ++i) deep_labels += ".l";
  // This makes 72 labels with the "*" in place 71 from the right. The lookups below check that it
  // still takes exactly one label and that the leading x is still compared.
  const DomainSet deep = SetOf({"x.*" + deep_labels});
  EXPECT_FALSE(trie_detail::DomainSetAccess::Indexed(deep));
  EXPECT_TRUE(deep.Has("x.a" + deep_labels));
  EXPECT_FALSE(deep.Has("y.a" + deep_labels));
  EXPECT_FALSE(deep.Has("x.a.b" + deep_labels));

  // A read set whose key is no pattern: "+" inside a label ends a key there,
  // so "tset+x" (the bytes of x+test reversed) takes any name ending in test.
  std::string bin = Bin(SetOf({"x.test"}));  // one chain: labels "tset.x"
  // The labels are the last bytes of the encoding, so the second to last is the dot in "tset.x".
  bin[bin.size() - 2] = '+';
  std::string_view data = bin;
  auto odd = ReadDomainSetBin(data);
  ASSERT_TRUE(odd.ok()) << odd.error().Message();
  EXPECT_FALSE(trie_detail::DomainSetAccess::Indexed(*odd));
  // Reversed, atest is "tseta": "tset" followed by something more. The bare name test has nothing
  // after it and fails.
  EXPECT_TRUE(odd->Has("atest"));
  EXPECT_TRUE(odd->Has("a.test"));
  EXPECT_FALSE(odd->Has("test"));
  EXPECT_FALSE(odd->Has("x.test2"));
}

TEST(DomainSet, LargeSetSurvivesItsBinaryForm) {
  // Enough nodes for several select samples and rank words.
  std::mt19937 rng(7);
  DomainSetBuilder builder;
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) {
    std::string label;
    // The bound is drawn again on every pass, so labels have 3 to 10 letters. Drawing it once
    // before the loop would change the whole random sequence.
    for (int j = 0; j < 3 + static_cast<int>(rng() % 8); ++j) label += static_cast<char>('a' + rng() % 26);
    names.push_back(label + ".example" + std::to_string(i % 17) + ".test");
    ASSERT_FALSE(builder.Insert(i % 3 ? names.back() : "+." + names.back()));
  }
  const DomainSet set = builder.Build();
  std::stringstream stream;
  ASSERT_FALSE(set.WriteBin(stream));
  auto read = ReadDomainSetBin(stream);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(read->Has(names[i])) << names[i];
    ASSERT_EQ(read->Has("www." + names[i]), i % 3 == 0) << names[i];
    // Generated labels hold only letters a to z, so a name starting with 0 can match no pattern.
    ASSERT_FALSE(read->Has("0" + names[i].substr(1))) << names[i];
  }
  EXPECT_EQ(PatternsOf(*read), PatternsOf(set));
}

// Runs the same bytes through the string_view and the stream reader, which must agree on the
// outcome and on the message. Returns that message, or an empty string when the bytes are
// accepted.
std::string ReadError(std::string bin) {
  std::string_view data = bin;
  auto set = ReadDomainSetBin(data);
  std::istringstream stream(bin);
  auto from_stream = ReadDomainSetBin(stream);
  EXPECT_EQ(set.ok(), from_stream.ok());
  if (!set.ok() && !from_stream.ok()) {
    EXPECT_EQ(set.error().Message(), from_stream.error().Message());
  }
  return set.ok() ? "" : set.error().Message();
}

// Writes the count as eight bytes, highest first. For 1 << 20 the byte at index 5 becomes 0x10 and
// the others 0; -1 becomes eight bytes of 0xff.
void PutCount(std::string& bin, std::size_t at, std::int64_t count) {
  for (int i = 0; i < 8; ++i) bin[at + i] = static_cast<char>(static_cast<std::uint64_t>(count) >> (56 - 8 * i));
}

TEST(ReadDomainSetBin, RejectsMalformedHeadersAndStructure) {
  // One key "a": one leaves word, one bitmap word (bits 0 1 1), one label.
  const std::string good = Bin(SetOf({"a"}));
  ASSERT_EQ(good.size(), 1 + 8 + 8 + 8 + 8 + 8 + 1u);
  const std::size_t leaves_count = 1, bitmap_count = 17, bitmap_word = 25, labels_count = 33;
  EXPECT_EQ(ReadError(good), "");

  // Each case damages a fresh copy of the good encoding, so the message belongs to that change
  // alone.
  auto with = [&](auto change) {
    std::string bin = good;
    change(bin);
    return ReadError(bin);
  };
  EXPECT_EQ(with([](std::string& b) { b[0] = 2; }), "version is invalid");
  EXPECT_EQ(with([&](std::string& b) { PutCount(b, leaves_count, 0); }), "length is invalid");
  EXPECT_EQ(with([&](std::string& b) { PutCount(b, bitmap_count, -1); }), "length is invalid");
  EXPECT_EQ(with([&](std::string& b) { PutCount(b, labels_count, 0); }), "length is invalid");
  EXPECT_EQ(with([&](std::string& b) { PutCount(b, labels_count, INT64_MAX); }), "length is invalid");
  // Counts far beyond the bytes present fail before anything is allocated.
  EXPECT_EQ(with([&](std::string& b) { PutCount(b, leaves_count, 1 << 20); }), "unexpected EOF");
  EXPECT_EQ(with([&](std::string& b) { PutCount(b, labels_count, 1 << 30); }), "unexpected EOF");
  // Bitmaps that do not describe a tree.
  EXPECT_EQ(with([&](std::string& b) { PutCount(b, bitmap_word, 0); }), "label bitmap is invalid");
  // Bits are read from the lowest: a 0 is an edge with its label, a 1 closes a node, and the good
  // word is 0x06. 0x07 has no edge for the one label and 0x04 has two. 0x0d reads 1 0 1 1, where
  // the edge count fits but the root closes before its edge.
  EXPECT_EQ(with([&](std::string& b) { b[bitmap_word + 7] = 0x07; }), "labels do not match the label bitmap");
  EXPECT_EQ(with([&](std::string& b) { b[bitmap_word + 7] = 0x04; }), "labels do not match the label bitmap");
  EXPECT_EQ(with([&](std::string& b) { b[bitmap_word + 7] = 0x0d; }), "label bitmap is invalid");

  const std::string two = Bin(SetOf({"a", "b"}));  // root edges a, b
  std::string swapped = two;
  // The two labels are the last two bytes. Swapped, the root's edges read b, a, though the bitmap
  // still fits.
  std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
  EXPECT_EQ(ReadError(swapped), "labels are not in order");
}

TEST(ReadDomainSetBin, SurvivesTruncatedAndCorruptedInput) {
  std::mt19937 rng(99);
  DomainSetBuilder builder;
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(builder.Insert(RandomName(rng, true)));
  const std::string good = Bin(builder.Build());

  // Every shorter length must be refused, down to no bytes at all.
  for (std::size_t len = 0; len < good.size(); ++len)
    EXPECT_NE(ReadError(good.substr(0, len)), "") << "truncated to " << len;

  // Random damage: each result is either a failure or a set that answers
  // lookups and lists its patterns without fault.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // The time limit makes the number of rounds vary between machines, so the checks at the end only
  // ask that both outcomes occurred.
  int accepted = 0, rejected = 0;
  for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
    std::string bin = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      const std::size_t at = rng() % bin.size();
      // One change in three flips a single bit, which stays close to valid data; the others put in
      // a random byte.
      bin[at] = static_cast<char>(rng() % 3 == 0 ? bin[at] ^ (1 << (rng() % 8)) : rng());
    }
    if (rng() % 4 == 0) bin.resize(rng() % bin.size());
    std::string_view data = bin;
    auto set = ReadDomainSetBin(data);
    if (!set.ok()) {
      ++rejected;
      continue;
    }
    ++accepted;
    // Damage may turn the keys into others, so there is no expected answer to compare with. What
    // must hold is that the indexed lookup and the walk agree.
    const DomainSet walked = trie_detail::DomainSetAccess::WalkOnly(*set);
    for (int n = 0; n < 20; ++n) {
      const std::string name = RandomName(rng, false);
      ASSERT_EQ(set->Has(name), walked.Has(name)) << name;
    }
    int listed = 0;
    // Stops at 10000 patterns to bound the time. The count is not checked; getting through the
    // listing is the test.
    set->Foreach([&](std::string_view) { return ++listed < 10000; });
  }
  EXPECT_GT(rejected, 0);
  EXPECT_GT(accepted, 0) << "damage confined to labels still reads";
}

}  // namespace
}  // namespace vornik
