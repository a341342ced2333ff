/*
 * Checks how domain patterns are split and validated, and how DomainTrie picks one value when
 * several patterns match a name. ValidAndSplitDomain is tested first, and its messages must come
 * back unchanged from the trie and the set builder. A table then fixes the precedence between
 * exact labels, "*" and the subdomain forms, both before and after Optimize. The last tests cover
 * replacement, listing, value types without a default constructor, and chains too deep for
 * recursion.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component/trie/trie.h"

namespace vornik {
namespace {

TEST(ValidAndSplitDomain, RejectsInvalidPatternsWithTheirReason) {
  // Labels in messages are counted from 1, so a..example.test fails at label 2. The pattern is
  // quoted with escapes: the raw string expects a backslash and a t for the tab, while the
  // no-break space appears as it is.
  const struct {
    std::string pattern;
    std::string message;
  } cases[] = {
      {"", R"(invalid domain "": domain is empty)"},
      {"example.test.", R"(invalid domain "example.test.": trailing dot is not allowed)"},
      {" example.test", R"(invalid domain " example.test": leading whitespace is not allowed)"},
      {"example.test\t", R"(invalid domain "example.test\t": trailing whitespace is not allowed)"},
      {"example.test\u00a0", "invalid domain \"example.test\u00a0\": trailing whitespace is not allowed"},
      {"a..example.test", R"(invalid domain "a..example.test": label 2 is empty)"},
      {"a.example..test", R"(invalid domain "a.example..test": label 3 is empty)"},
      {"a+.example.test", R"(invalid domain "a+.example.test": "+" wildcard must occupy the entire label 1)"},
      {"example.+.test", R"(invalid domain "example.+.test": "+" wildcard is only allowed in the first label)"},
      {"+", R"(invalid domain "+": "+" wildcard must be followed by another label)"},
      {"a*.example.test", R"(invalid domain "a*.example.test": "*" wildcard must occupy the entire label 1)"},
      {"example.te*st", R"(invalid domain "example.te*st": "*" wildcard must occupy the entire label 2)"},
  };
  for (const auto& c : cases) {
    auto labels = ValidAndSplitDomain(c.pattern);
    ASSERT_FALSE(labels.ok()) << c.pattern;
    EXPECT_EQ(labels.error().Message(), c.message);
    // Callers can recognise the kind of error without comparing its text.
    EXPECT_TRUE(labels.error().Is(ErrInvalidDomain()));

    DomainTrie<int> trie;
    // Insert on either structure must pass on the splitter's message as it stands, so users see
    // one wording wherever a pattern is given.
    EXPECT_EQ(trie.Insert(c.pattern, 1).Message(), c.message);
    DomainSetBuilder builder;
    EXPECT_EQ(builder.Insert(c.pattern).Message(), c.message);
  }
}

// A leading dot is kept as an empty first label, which marks the subdomain form. An empty label
// further on is an error, as the test above shows.
TEST(ValidAndSplitDomain, SplitsIntoLowerCaseLabels) {
  const std::map<std::string, std::vector<std::string>> cases = {
      {"Example.TEST", {"example", "test"}},
      {"*.example.test", {"*", "example", "test"}},
      {"a.*.test", {"a", "*", "test"}},
      {".example.test", {"", "example", "test"}},
      {"+.a", {"+", "a"}},
      {"localhost", {"localhost"}},
  };
  for (const auto& [pattern, want] : cases) {
    auto labels = ValidAndSplitDomain(pattern);
    ASSERT_TRUE(labels.ok()) << pattern << ": " << labels.error().Message();
    EXPECT_EQ(*labels, want) << pattern;
  }
}

// Which value a name gets from a trie of patterns, as "" when none matches.
std::string Lookup(const DomainTrie<std::string>& trie, std::string_view name) {
  const auto* node = trie.Search(name);
  // An empty string can stand for no match because the values here are pattern texts, and an empty
  // pattern cannot be inserted.
  return node ? node->Data() : "";
}

// Labels are compared from the right, and at each one an exact child is tried before "*". For
// a.example.test, *.*.test beats a.example.* because the last label, test, is exact there. With
// +.test and *.a.example.test, the name c.b.a.example.test follows the longer path until c has no
// place left, then falls back to +.test.
TEST(DomainTrie, PrecedenceOfExactWildcardAndSubdomainPatterns) {
  const struct {
    std::vector<std::string> patterns;  // each pattern's value is its own text
    std::string name;
    std::string want;
  } cases[] = {
      // The three forms alone.
      {{"+.example.test"}, "example.test", "+.example.test"},
      {{"+.example.test"}, "a.b.example.test", "+.example.test"},
      {{"+.example.test"}, "example2.test", ""},
      {{".example.test"}, "a.example.test", ".example.test"},
      {{".example.test"}, "example.test", ""},
      {{"*.example.test"}, "a.example.test", "*.example.test"},
      {{"*.example.test"}, "example.test", ""},
      {{"*.example.test"}, "a.b.example.test", ""},
      {{"example.*"}, "example.test", "example.*"},
      {{"a.*.test"}, "a.example.test", "a.*.test"},
      {{"a.*.test"}, "b.example.test", ""},
      // Exact beats "*", which beats the one-or-more wildcard.
      {{"*.example.test", "+.example.test"}, "a.example.test", "*.example.test"},
      {{"*.example.test", "+.example.test"}, "a.b.example.test", "+.example.test"},
      {{"*.example.test", "+.example.test"}, "example.test", "+.example.test"},
      {{"*.example.test", "+.example.test", "a.example.test"}, "a.example.test", "a.example.test"},
      {{"*.example.test", ".example.test"}, "a.example.test", "*.example.test"},
      // Decided label by label from the right: a longer exact path wins over
      // a wildcard nearer the root, and a failed exact path falls back.
      {{"+.test", "+.a.example.test"}, "b.a.example.test", "+.a.example.test"},
      {{"+.test", "*.a.example.test"}, "b.a.example.test", "*.a.example.test"},
      {{"+.test", "*.a.example.test"}, "c.b.a.example.test", "+.test"},
      {{"*.*.test", "a.example.*"}, "a.example.test", "*.*.test"},
      {{"b.*.test", "*.example.test"}, "b.example.test", "*.example.test"},
      {{"b.*.test", "*.example.test"}, "b.other.test", "b.*.test"},
      {{"+.example.test", "x.*.example.test"}, "x.y.example.test", "x.*.example.test"},
      {{"+.example.test", "x.*.example.test"}, "z.y.example.test", "+.example.test"},
      // Case, invalid names, and a later insert replacing a value.
      {{"Example.TEST"}, "EXAMPLE.test", "Example.TEST"},
      {{"+.example.test"}, "a..example.test", ""},
      {{"+.example.test"}, ".example.test", ""},
      {{"+.example.test"}, "example.test.", ""},
      {{"+.example.test"}, "", ""},
  };
  // Optimize may change how the nodes are stored but not any answer, so the whole table runs both
  // ways.
  for (bool optimize : {false, true}) {
    for (const auto& c : cases) {
      DomainTrie<std::string> trie;
      // The value keeps the pattern's own spelling while the key is compared without case, so
      // looking up EXAMPLE.test returns "Example.TEST".
      for (const auto& p : c.patterns) ASSERT_FALSE(trie.Insert(p, p)) << p;
      if (optimize) trie.Optimize();
      EXPECT_EQ(Lookup(trie, c.name), c.want)
          << "name " << c.name << " with " << testing::PrintToString(c.patterns)
          << (optimize ? " (optimized)" : "");
    }
  }
}

// Six patterns are listed as seven, since "+." comes out as the domain and its dotted form with
// the same value. d.test and e.d.test share a path, so a node with a value and children of its own
// must be listed as well as its child.
TEST(DomainTrie, InsertReplacesAndForeachListsEveryPattern) {
  DomainTrie<int> trie;
  EXPECT_TRUE(trie.IsEmpty());
  for (const char* p : {"+.example.test", "*.a.test", "b.test", ".c.test", "d.test", "e.d.test"})
    ASSERT_FALSE(trie.Insert(p, 1));
  ASSERT_FALSE(trie.Insert("b.test", 2));
  EXPECT_FALSE(trie.IsEmpty());
  EXPECT_EQ(trie.Search("b.test")->Data(), 2);

  std::map<std::string, int> seen;
  trie.Foreach([&](std::string_view pattern, const int& value) {
    seen.emplace(pattern, value);
    return true;
  });
  const std::map<std::string, int> want = {{"example.test", 1}, {".example.test", 1}, {"*.a.test", 1},
                                           {"b.test", 2},       {".c.test", 1},       {"d.test", 1},
                                           {"e.d.test", 1}};
  EXPECT_EQ(seen, want);

  int calls = 0;
  // The third call returns false, and no further pattern may be visited.
  trie.Foreach([&](std::string_view, const int&) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
}

// The nodes for test and corp lie on the path but carry no value. Policy has no default
// constructor, so this compiles only if such nodes do without one.
TEST(DomainTrie, HoldsValuesThatAreNotDefaultConstructible) {
  struct Policy {
    explicit Policy(int n) : servers(n) {}
    int servers;
  };
  DomainTrie<Policy> trie;
  ASSERT_FALSE(trie.Insert("+.corp.test", Policy(3)));
  // The lookups use the moved-to trie, which must have taken over the nodes with their values.
  DomainTrie<Policy> moved = std::move(trie);
  ASSERT_NE(moved.Search("git.corp.test"), nullptr);
  EXPECT_EQ(moved.Search("git.corp.test")->Data().servers, 3);
}

TEST(DomainTrie, VeryLongPatternsNeedNoDeepRecursion) {
  // Walking, listing and destroying a chain this deep must not use the call stack.
  std::string deep;
  // Makes a name of 200001 labels, and so a chain of that depth in the trie.
  for (int i = 0; i < 200000; ++i) deep += "a.";
  deep += "test";
  DomainTrie<int> trie;
  ASSERT_FALSE(trie.Insert("+." + deep, 8));
  // The "+." form already covers this name too, so the plain pattern inserted after it must supply
  // the value for the name itself, 7, and leave 8 for names below it.
  ASSERT_FALSE(trie.Insert(deep, 7));
  ASSERT_NE(trie.Search(deep), nullptr);
  EXPECT_EQ(trie.Search(deep)->Data(), 7);
  EXPECT_EQ(trie.Search("x." + deep)->Data(), 8);
  trie.Optimize();
  std::size_t patterns = 0;
  trie.Foreach([&](std::string_view pattern, const int&) {
    // Adds 1 for each listed pattern that ends in the long name. The name and its dotted form both
    // do, which gives 2.
    patterns += pattern.ends_with(deep);
    return true;
  });
  EXPECT_EQ(patterns, 2u);
  // Building a set from the trie has to cope with the same depth.
  EXPECT_TRUE(trie.NewDomainSet().Has("x." + deep));
}

}  // namespace
}  // namespace vornik
