/*
 * Turns decoded geo lists into matchers that tell whether a domain name or an IP address belongs
 * to a list. Domain lists come in two forms behind one interface: one keeps names in a domain set
 * and tries the other patterns one by one, the other probes a hash table of suffixes, then one
 * automaton for the substrings, then the regular expressions. Address lists become sorted ranges
 * searched by bisection. Each structure is filled, finished by a Build or Merge step and only then
 * moved into its matcher, so lookups work on data that no longer changes.
 */
#include "component/geodata/matcher.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "component/trie/trie.h"
#include "rules/common/regex.h"

namespace vornik::geodata {

namespace {

// Folds ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), and the bytes of a
// UTF-8 sequence stay as they are.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = Lower(c);
  return out;
}

// Substring and regular-expression entries, in list order.
struct Pattern {
  // Consulted only while regex is empty; a regular-expression entry leaves it blank.
  std::string text;
  std::optional<rules::Regex> regex;
  bool Match(std::string_view name) const {
    return regex ? regex->Match(name) : name.find(text) != std::string_view::npos;
  }
};

class Succinct final : public GeoSiteMatcher {
 public:
  Succinct(DomainSet set, std::vector<Pattern> patterns, std::size_t count)
      : set_(std::move(set)), patterns_(std::move(patterns)), count_(count) {}
  bool ApplyDomain(std::string_view name) const override {
    // One lookup here covers the Domain and Full entries together, while the patterns below cost
    // one test each.
    if (set_.Has(name)) return true;
    for (const auto& p : patterns_)
      if (p.Match(name)) return true;
    return false;
  }
  std::size_t Count() const override { return count_; }

 private:
  DomainSet set_;
  std::vector<Pattern> patterns_;
  // Length of the source list, including entries of a kind the factory skipped, so it may exceed
  // what is stored.
  std::size_t count_;
};

// Exact names by a hash of the name read from its end, so every suffix that
// starts at a dot costs one more probe and no copy.
class SuffixTable {
 public:
  // Extends the hash by one character to the left, wrapping modulo 2^32. Folding the case here
  // lets a mixed-case name reach the slot of its lower-case key. From h = 0, 'm' gives 109.
  static std::uint32_t Step(std::uint32_t h, char c) { return h * 16777619u + static_cast<unsigned char>(Lower(c)); }
  static std::uint32_t Hash(std::string_view s) {
    std::uint32_t h = 0;
    for (std::size_t i = s.size(); i-- > 0;) h = Step(h, s[i]);
    return h;
  }

  void Add(std::string key) { keys_.push_back(std::move(key)); }

  // Run once, after the last Add: it empties keys_, so a second run would leave a table that finds
  // nothing.
  void Build() {
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    // A power of two lets mask_ stand in for a modulo, and twice the key count keeps free slots,
    // without which a failed probe would never end. For 100 keys the size doubles from 16 to 256,
    // because 128 is still below 200.
    std::size_t cap = 16;
    while (cap < keys_.size() * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (const auto& k : keys_) {
      // The keys lie end to end in pool_ without separators, so a slot needs the length as well as
      // the offset.
      Slot s{Hash(k), static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(k.size())};
      pool_ += k;
      std::size_t i = s.hash & mask_;
      while (slots_[i].len != kEmpty) i = (i + 1) & mask_;
      slots_[i] = s;
    }
    keys_.clear();
    keys_.shrink_to_fit();
  }

  // The hash must come from Step over exactly the characters of name, last one first; ApplyDomain
  // already has it from its walk.
  bool Find(std::uint32_t hash, std::string_view name) const {
    if (slots_.empty()) return false;
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.len == kEmpty) return false;
      // Hash and length are the cheap filters; the byte comparison decides, so two names with the
      // same hash are not confused.
      if (s.hash == hash && s.len == name.size() && SameLower(pool_.data() + s.off, name)) return true;
    }
  }

  std::size_t ByteSize() const { return slots_.capacity() * sizeof(Slot) + pool_.capacity(); }

 private:
  // A free slot is marked by its length because every 32-bit hash value can occur.
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  struct Slot {
    std::uint32_t hash = 0, off = 0, len = kEmpty;
  };
  // Reads name.size() bytes of stored, so the lengths must have been compared before.
  static bool SameLower(const char* stored, std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i)
      if (stored[i] != Lower(name[i])) return false;
    return true;
  }
  std::vector<std::string> keys_;
  std::vector<Slot> slots_;
  std::string pool_;
  std::size_t mask_ = 0;
};

// Multi-pattern substring search over bytes 0-126; a name with any other
// byte matches no pattern.
class Automaton {
 public:
  static constexpr int kAlphabet = 127;

  // Checks the whole pattern before growing the trie, so a refused one leaves no partial path
  // behind.
  bool Add(std::string_view pattern) {
    for (char c : pattern)
      if (static_cast<unsigned char>(c) >= kAlphabet) return false;
    if (next_.empty()) NewState();
    std::int32_t s = 0;
    for (char c : pattern) {
      const std::size_t at = static_cast<std::size_t>(s) * kAlphabet + static_cast<unsigned char>(c);
      // Zero can mean "no edge yet" because no trie edge leads back to the root before Build runs.
      if (next_[at] <= 0) {
        std::int32_t fresh = NewState();  // grows next_: index again
        next_[at] = fresh;
      }
      s = next_[at];
    }
    out_[s] = true;
    return true;
  }

  // Completes the goto function into a full transition table.
  void Build() {
    if (next_.empty()) return;
    std::vector<std::int32_t> fail(out_.size(), 0), queue;
    // States one character deep keep the root as their fallback, and the root's missing edges stay
    // 0, which loops on the root.
    for (int c = 0; c < kAlphabet; ++c) {
      std::int32_t t = next_[c];
      if (t > 0) queue.push_back(t);
    }
    // Breadth-first order matters: a fallback is a shorter prefix, so its row and its out_ flag
    // are final before a longer state copies from them.
    for (std::size_t qi = 0; qi < queue.size(); ++qi) {
      std::int32_t s = queue[qi];
      // Accepts also when a shorter pattern ends at this point: with "abcd" and "bc", the state
      // for "abc" falls back to "bc" and so reports a hit.
      out_[s] = out_[s] || out_[fail[s]];
      for (int c = 0; c < kAlphabet; ++c) {
        std::int32_t& t = next_[s * kAlphabet + c];
        if (t > 0) {
          fail[t] = next_[fail[s] * kAlphabet + c];
          queue.push_back(t);
        } else {
          // Copying the fallback's edge lets Match take exactly one step per byte and never walk
          // back.
          t = next_[fail[s] * kAlphabet + c];
        }
      }
    }
  }

  bool Match(std::string_view name) const {
    if (next_.empty()) return false;
    for (char ch : name)
      if (static_cast<unsigned char>(ch) >= kAlphabet) return false;
    std::int32_t s = 0;
    for (char ch : name) {
      s = next_[s * kAlphabet + static_cast<unsigned char>(Lower(ch))];
      if (out_[s]) return true;
    }
    return false;
  }

 private:
  std::int32_t NewState() {
    next_.resize(next_.size() + kAlphabet, 0);
    out_.push_back(false);
    return static_cast<std::int32_t>(out_.size() - 1);
  }
  std::vector<std::int32_t> next_;  // state * alphabet + byte; 0 is the root
  std::vector<bool> out_;
};

class Mph final : public GeoSiteMatcher {
 public:
  Mph(SuffixTable table, Automaton substrings, std::vector<rules::Regex> regexes, std::size_t count)
      : table_(std::move(table)),
        substrings_(std::move(substrings)),
        regexes_(std::move(regexes)),
        count_(count) {}

  bool ApplyDomain(std::string_view name) const override {
    std::uint32_t h = 0;
    for (std::size_t i = name.size(); i-- > 0;) {
      h = SuffixTable::Step(h, name[i]);
      if (name[i] == '.' && table_.Find(h, name.substr(i))) return true;
    }
    // The hash now covers the full name, which finds Full entries and a Domain entry's own name.
    if (table_.Find(h, name)) return true;
    if (substrings_.Match(name)) return true;
    if (regexes_.empty()) return false;
    // The lower-case copy is made only when there are regular expressions to run on it.
    const std::string lower = LowerText(name);
    for (const auto& r : regexes_)
      if (r.Match(lower)) return true;
    return false;
  }
  std::size_t Count() const override { return count_; }

 private:
  SuffixTable table_;
  Automaton substrings_;
  std::vector<rules::Regex> regexes_;
  std::size_t count_;
};

// Inverts the answer but keeps the inner count; inner must not be null.
class NotSite final : public GeoSiteMatcher {
 public:
  explicit NotSite(std::shared_ptr<const GeoSiteMatcher> inner) : inner_(std::move(inner)) {}
  bool ApplyDomain(std::string_view name) const override { return !inner_->ApplyDomain(name); }
  std::size_t Count() const override { return inner_->Count(); }

 private:
  std::shared_ptr<const GeoSiteMatcher> inner_;
};

class IPMatcher final : public GeoIPMatcher {
 public:
  IPMatcher(IPRangeSet set, std::size_t count) : set_(std::move(set)), count_(count) {}
  bool Match(const IpAddr& ip) const override { return set_.Contains(ip); }
  std::size_t Count() const override { return count_; }

 private:
  IPRangeSet set_;
  std::size_t count_;
};

class NotIP final : public GeoIPMatcher {
 public:
  explicit NotIP(std::shared_ptr<const GeoIPMatcher> inner) : inner_(std::move(inner)) {}
  // An address that is neither IPv4 nor IPv6 matches no range, so the negated matcher accepts it.
  bool Match(const IpAddr& ip) const override { return !inner_->Match(ip); }
  std::size_t Count() const override { return inner_->Count(); }

 private:
  std::shared_ptr<const GeoIPMatcher> inner_;
};

// The bytes 10 and 0 come out as "[0a 00]".
std::string HexBytes(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (unsigned char c : b) {
    if (out.size() > 1) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out + "]";
}

template <class R>
void MergeRanges(std::vector<std::pair<R, R>>& v) {
  std::sort(v.begin(), v.end());
  std::size_t w = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The subtraction can't wrap: it is reached only when first is above the previous end, so
    // first is at least 1. Adding 1 to the end instead would overflow for the highest address.
    if (w > 0 && (v[i].first <= v[w - 1].second || v[i].first - 1 == v[w - 1].second)) {
      v[w - 1].second = std::max(v[w - 1].second, v[i].second);
    } else {
      v[w++] = v[i];
    }
  }
  v.resize(w);
  v.shrink_to_fit();
}

// Needs ranges that are sorted and disjoint. Then only the last range starting at or before x can
// hold it, and one comparison with its end settles the matter.
template <class R>
bool InRanges(const std::vector<std::pair<R, R>>& v, R x) {
  auto it = std::upper_bound(v.begin(), v.end(), x, [](R x, const std::pair<R, R>& r) { return x < r.first; });
  return it != v.begin() && x <= std::prev(it)->second;
}

}  // namespace

Result<std::shared_ptr<const GeoSiteMatcher>> NewSuccinctMatcher(const std::vector<SiteDomain>& domains) {
  DomainSetBuilder builder;
  std::vector<Pattern> patterns;
  for (const auto& d : domains) {
    switch (d.type) {
      case SiteDomain::Domain: (void)builder.Insert("+." + d.value); break;
      case SiteDomain::Full: (void)builder.Insert(d.value); break;
      case SiteDomain::Plain: patterns.push_back({d.value, std::nullopt}); break;
      case SiteDomain::Regex: {
        // One expression that does not compile fails the whole list.
        auto re = rules::Regex::Compile(d.value, false);
        if (!re) return re.error();
        patterns.push_back({{}, std::move(re).value()});
        break;
      }
      default: break;  // a kind this list format does not know
    }
  }
  return std::shared_ptr<const GeoSiteMatcher>(
      std::make_shared<Succinct>(builder.Build(), std::move(patterns), domains.size()));
}

Result<std::shared_ptr<const GeoSiteMatcher>> NewMphMatcher(const std::vector<SiteDomain>& domains) {
  SuffixTable table;
  Automaton substrings;
  std::vector<rules::Regex> regexes;
  for (const auto& d : domains) {
    switch (d.type) {
      case SiteDomain::Full: table.Add(LowerText(d.value)); break;
      case SiteDomain::Domain:
        table.Add(LowerText(d.value));
        // The leading dot ties the match to a label boundary: "example.com" as a Domain entry
        // accepts "a.example.com" but not "badexample.com".
        table.Add("." + LowerText(d.value));
        break;
      case SiteDomain::Plain: (void)substrings.Add(d.value); break;
      case SiteDomain::Regex: {
        auto re = rules::Regex::Compile(d.value, false);
        if (!re) return re.error();
        regexes.push_back(std::move(re).value());
        break;
      }
      // Unlike the succinct form, an unknown kind fails the list here.
      default: return Errorf("unsupported domain type %v", static_cast<std::int32_t>(d.type));
    }
  }
  table.Build();
  substrings.Build();
  return std::shared_ptr<const GeoSiteMatcher>(
      std::make_shared<Mph>(std::move(table), std::move(substrings), std::move(regexes), domains.size()));
}

std::shared_ptr<const GeoSiteMatcher> NegateSite(std::shared_ptr<const GeoSiteMatcher> inner) {
  return std::make_shared<NotSite>(std::move(inner));
}

Error IPRangeSet::Add(std::string_view b, std::uint32_t prefix) {
  const auto* u = reinterpret_cast<const unsigned char*>(b.data());
  if (b.size() == 16) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(u, kMapped, 12) == 0 && prefix >= 96 && prefix <= 128) {
      b = b.substr(12);
      u += 12;
      prefix -= 96;
    }
  }
  if (b.size() == 4) {
    if (prefix > 32) return Errorf("invalid prefix length %d for %d-bit address", prefix, 32);
    std::uint32_t a = (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) | u[3];
    // Shifting a 32-bit value by 32 is undefined, so a full-length prefix gets its own case.
    std::uint32_t host = prefix == 0 ? 0xffffffffu : (prefix == 32 ? 0 : (0xffffffffu >> prefix));
    v4_.emplace_back(a & ~host, (a & ~host) | host);
    return {};
  }
  if (b.size() == 16) {
    if (prefix > 128) return Errorf("invalid prefix length %d for %d-bit address", prefix, 128);
    U128 a = 0;
    for (int i = 0; i < 16; ++i) a = (a << 8) | u[i];
    U128 host = prefix == 0 ? ~U128(0) : (prefix == 128 ? U128(0) : (~U128(0) >> prefix));
    v6_.emplace_back(a & ~host, (a & ~host) | host);
    return {};
  }
  return Errorf("invalid IP: %s", HexBytes(b));
}

// Must follow the last Add and precede the first Contains, whose bisection relies on the order
// made here.
void IPRangeSet::Merge() {
  MergeRanges(v4_);
  MergeRanges(v6_);
}

bool IPRangeSet::Contains(const IpAddr& addr) const {
  // Unmapping sends an IPv4-mapped address to the IPv4 ranges, in line with how Add stores mapped
  // blocks.
  IpAddr ip = addr.Unmap();
  if (ip.Is4()) return InRanges(v4_, ip.V4HostOrder());
  if (!ip.Is6()) return false;
  U128 a = 0;
  for (auto b : ip.Bytes()) a = (a << 8) | b;
  return InRanges(v6_, a);
}

std::size_t IPRangeSet::ByteSize() const {
  // sizeof does not evaluate its operand, so an empty vector is fine.
  return v4_.capacity() * sizeof(v4_[0]) + v6_.capacity() * sizeof(v6_[0]);
}

Result<std::shared_ptr<const GeoIPMatcher>> NewIPMatcher(const std::vector<Cidr>& cidrs) {
  IPRangeSet set;
  for (const auto& c : cidrs) {
    if (c.ip.size() != 4 && c.ip.size() != 16)
      return Errorf("error when loading GeoIP: invalid IP: %s", HexBytes(c.ip));
    if (auto err = set.Add(c.ip, c.prefix)) return Errorf("error when loading GeoIP: %w", err);
  }
  set.Merge();
  // The count is that of the blocks given, before merging.
  return std::shared_ptr<const GeoIPMatcher>(std::make_shared<IPMatcher>(std::move(set), cidrs.size()));
}

std::shared_ptr<const GeoIPMatcher> NegateIP(std::shared_ptr<const GeoIPMatcher> inner) {
  return std::make_shared<NotIP>(std::move(inner));
}

}  // namespace vornik::geodata
