// The three matchers and how content of each format fills them.
#include <algorithm>

#include <yaml-cpp/yaml.h>

#include "component/trie/trie.h"
#include "log/log.h"
#include "rules/provider/internal.h"
#include "rules/rules.h"

namespace vornik::ruleprovider {

namespace {

class DomainStrategy final : public Strategy {
 public:
  DomainStrategy(DomainSet set, std::size_t count) : set_(std::move(set)), count_(count) {}
  bool Match(Metadata& metadata, const RuleMatchHelper&) const override {
    std::string_view host = metadata.RuleHost();
    // A connection without a host name never matches a domain set.
    return !host.empty() && set_.Has(host);
  }
  std::size_t Count() const override { return count_; }
  void Foreach(const std::function<bool(std::string_view)>& fn) const override { set_.Foreach(fn); }
  const DomainSet& Set() const { return set_; }

 private:
  DomainSet set_;
  std::size_t count_;
};

class IpStrategy final : public Strategy {
 public:
  IpStrategy(IpRangeSet set, std::size_t count) : set_(std::move(set)), count_(count) {}
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
    // Must come before DstIP is read: in the other order, an address filled in by this hook would
    // be missed. If there is still no valid address, the result is no match.
    if (helper.ResolveIP) helper.ResolveIP();
    return metadata.DstIP.Valid() && set_.Contains(metadata.DstIP);
  }
  std::size_t Count() const override { return count_; }
  void Foreach(const std::function<bool(std::string_view)>& fn) const override {
    // Lists the merged ranges, not the entries as they were written, so there may be fewer lines
    // than Count() says. A false from fn ends the listing.
    for (const auto& r : set_.Ranges())
      if (!fn(RangeText(r))) return;
  }
  const IpRangeSet& Set() const { return set_; }

 private:
  IpRangeSet set_;
  // Given from outside because merging loses the number of entries: it is the builder's accepted
  // count or the one stored in the MRS header.
  std::size_t count_;
};

// Tries its rules one after another until one matches, so a miss costs a call to every rule,
// unlike the other two strategies.
class ClassicalStrategy final : public Strategy {
 public:
  ClassicalStrategy(std::vector<RulePtr> rules, std::vector<std::string> lines)
      : rules_(std::move(rules)), lines_(std::move(lines)) {}
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
    for (const auto& r : rules_)
      if (r->Match(metadata, helper).matched) return true;
    return false;
  }
  std::size_t Count() const override { return rules_.size(); }
  void Foreach(const std::function<bool(std::string_view)>& fn) const override {
    for (const auto& l : lines_)
      if (!fn(l)) return;
  }

 private:
  std::vector<RulePtr> rules_;
  // The source text of each rule, at the same index as in rules_, kept so that Foreach can list
  // the entries as written.
  std::vector<std::string> lines_;
};

// Returns a view into s without copying, so the text must outlive the result. It also drops the
// '\r' of Windows line ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- building ---------------------------------------------------------------

class StrategyBuilder::Impl {
 public:
  // StrategyBuilder deletes its builder through this base type, which needs a virtual destructor.
  virtual ~Impl() = default;
  virtual void Insert(std::string_view entry) = 0;
  // May move the collected entries out of the builder, so call it once, after the last Insert.
  virtual StrategyPtr Finish() = 0;
  // Raised by each builder only after an entry has been stored; rejected entries return earlier.
  std::size_t accepted = 0;
};

namespace {

class DomainBuilder final : public StrategyBuilder::Impl {
 public:
  void Insert(std::string_view entry) override {
    if (entry.find('/') != std::string_view::npos) {
      log::Warnln("skip invalid domain from rule provider: invalid domain %q: slash is not allowed", entry);
      return;
    }
    // A name is at most 253 bytes (a little more with "+." in front); a
    // longer line is damage, not a domain.
    if (entry.size() > 256) {
      log::Warnln("skip invalid domain from rule provider: invalid domain of %d bytes: too long", entry.size());
      return;
    }
    // Markup and prose (an error page served in place of the list) are no
    // domains; names keep to letters, digits and "-_.*+" (and non-ASCII).
    for (char c : entry) {
      // Where char is signed, bytes of non-ASCII names are negative. As unsigned values they are
      // 0x80 or more, so they skip the test, and isalnum gets only valid arguments.
      auto u = static_cast<unsigned char>(c);
      if (u < 0x80 && !std::isalnum(u) && c != '-' && c != '_' && c != '.' && c != '*' && c != '+') {
        log::Warnln("skip invalid domain from rule provider: invalid domain %q: character %q is not allowed", entry,
                    std::string(1, c));
        return;
      }
    }
    if (Error err = builder_.Insert(entry)) {
      log::Warnln("skip invalid domain from rule provider: %s", err);
      return;
    }
    ++accepted;
  }
  StrategyPtr Finish() override { return std::make_shared<DomainStrategy>(builder_.Build(), accepted); }

 private:
  DomainSetBuilder builder_;
};

class IpBuilder final : public StrategyBuilder::Impl {
 public:
  void Insert(std::string_view entry) override {
    auto prefix = IpPrefix::Parse(entry);
    if (!prefix) {
      log::Warnln("invalid Ipcidr:[%s]", entry);
      return;
    }
    ranges_.push_back(RangeOf(*prefix));
    ++accepted;
  }
  StrategyPtr Finish() override { return std::make_shared<IpStrategy>(IpRangeSet(std::move(ranges_)), accepted); }

 private:
  std::vector<IpRange> ranges_;
};

class ClassicalBuilder final : public StrategyBuilder::Impl {
 public:
  explicit ClassicalBuilder(const RuleParser& parser) : parser_(parser) {}
  void Insert(std::string_view entry) override {
    RuleLine line = ParseRulePayload(entry, false);
    // Tested before the parser is called, so these types stay out even if the parser itself
    // supports them.
    if (line.type == "RULE-SET" || line.type == "SUB-RULE" || line.type == "MATCH") {
      log::Warnln("parse classical rule [%s] error: %s", entry,
                  Errorf("unsupported rule type on classical rule-set: %s", line.type));
      return;
    }
    // Calling an empty std::function would throw. Here a missing parser becomes an ordinary error,
    // so each entry is logged and skipped.
    auto rule = parser_ ? parser_(line.type, line.payload, line.params) : Result<RulePtr>(Error::New("no rule parser"));
    if (!rule) {
      log::Warnln("parse classical rule [%s] error: %s", entry, rule.error());
      return;
    }
    // Rule and text are added together to keep the two lists aligned.
    rules_.push_back(std::move(rule).value());
    lines_.emplace_back(entry);
    ++accepted;
  }
  StrategyPtr Finish() override { return std::make_shared<ClassicalStrategy>(std::move(rules_), std::move(lines_)); }

 private:
  // A reference, not a copy: the parser must outlive the builder. BuildStrategy and ParseContent
  // ensure this by finishing the builder within their own call.
  const RuleParser& parser_;
  std::vector<RulePtr> rules_;
  std::vector<std::string> lines_;
};

}  // namespace

StrategyBuilder::StrategyBuilder(RuleBehavior behavior, const RuleParser& parser) {
  switch (behavior) {
    case RuleBehavior::Domain: impl_ = std::make_unique<DomainBuilder>(); break;
    case RuleBehavior::IPCIDR: impl_ = std::make_unique<IpBuilder>(); break;
    // Every behaviour other than the two above gets the classical builder, the only one that uses
    // the parser.
    default: impl_ = std::make_unique<ClassicalBuilder>(parser); break;
  }
}
// Defined here, where Impl is a complete type; in the header, unique_ptr could not delete it.
StrategyBuilder::~StrategyBuilder() = default;
void StrategyBuilder::Insert(std::string_view entry) {
  // Counted before the builder judges the entry, so rejected ones are included.
  ++offered_;
  impl_->Insert(entry);
}
std::size_t StrategyBuilder::Accepted() const { return impl_->accepted; }
StrategyPtr StrategyBuilder::Finish() { return impl_->Finish(); }

// Never fails: bad entries are logged and left out, blank ones are not even offered, and the
// result may be an empty strategy.
StrategyPtr BuildStrategy(RuleBehavior behavior, const std::vector<std::string>& entries, const RuleParser& parser) {
  StrategyBuilder b(behavior, parser);
  for (const auto& e : entries) {
    auto t = Trim(e);
    if (!t.empty()) b.Insert(t);
  }
  return b.Finish();
}

// ---- formats ----------------------------------------------------------------

namespace {

Error FillText(StrategyBuilder& b, std::string_view content) {
  while (!content.empty()) {
    auto nl = content.find('\n');
    std::string_view line = Trim(content.substr(0, nl));
    // Steps past the newline, or to the end when the last line has none. "a\nb" gives "a", then
    // "b", and then content is empty and the loop stops.
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    // Looks at the trimmed line, so indented comments are skipped too. A '#' further along stays
    // part of the entry.
    if (line.empty() || line.front() == '#' || line.starts_with("//")) continue;
    b.Insert(line);
  }
  return {};
}

// The real YAML reader, so flow lists, quoting and comments read as YAML
// means them.
Error FillYaml(StrategyBuilder& b, std::string_view content) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(content));
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: %s", e.what());
  }
  YAML::Node list;
  bool found = false;
  if (doc.IsMap()) {
    // The first key present wins, so `rules` is looked at only when there is no `payload` key. A
    // key with a null value still counts as present.
    for (const char* key : {"payload", "rules"}) {
      if (auto v = doc[key]) {
        list = v;
        found = true;
        break;
      }
    }
  }
  if (!found) return Error::New("file must have a `payload` field");
  // A key with nothing after it is no error at this point, but ParseContent then refuses the
  // content because no entry was accepted.
  if (list.IsNull()) return {};
  if (!list.IsSequence()) return Error::New("`payload` must be a list");
  for (const auto& item : list) {
    // Nested lists and maps are passed over without a log line and do not count as offered.
    if (!item.IsScalar()) continue;
    auto t = Trim(item.Scalar());
    if (!t.empty()) b.Insert(t);
  }
  return {};
}

}  // namespace

Result<StrategyPtr> ParseContent(RuleBehavior behavior, RuleFormat format, std::string_view content,
                                 const RuleParser& parser) {
  // The binary form holds a finished set, so it bypasses the builder and the parser, and ReadMrs
  // does its own checks.
  if (format == RuleFormat::MrsRule) return ReadMrs(behavior, content);
  StrategyBuilder b(behavior, parser);
  Error err;
  switch (format) {
    case RuleFormat::TextRule: err = FillText(b, content); break;
    case RuleFormat::YamlRule: err = FillYaml(b, content); break;
    default: return Error::New("invalid format");
  }
  if (err) return err;
  // Something that is no rule set at all (an error page, a truncated list
  // that lost its entries) must not replace a working set with nothing.
  if (b.Accepted() == 0 && !Trim(content).empty() && (b.Offered() > 0 || format == RuleFormat::YamlRule))
    return Error::New("no valid entry in the rule set");
  // An empty set gets this far only from text content made up of nothing but blank and comment
  // lines, since nothing was offered then.
  return b.Finish();
}

// ---- the binary form's access to the sets --------------------------------------

const DomainSet* DomainSetOf(const Strategy& s) {
  // The cast yields null for any other kind of strategy. The returned pointer refers to a set
  // inside s and is valid only as long as s lives.
  auto* d = dynamic_cast<const DomainStrategy*>(&s);
  return d ? &d->Set() : nullptr;
}
const IpRangeSet* RangeSetOf(const Strategy& s) {
  auto* i = dynamic_cast<const IpStrategy*>(&s);
  return i ? &i->Set() : nullptr;
}
// Wraps a set that is already built, as ReadMrs has it, keeping the strategy classes private to
// this part of the code.
StrategyPtr NewDomainStrategy(DomainSet set, std::size_t count) {
  return std::make_shared<DomainStrategy>(std::move(set), count);
}
StrategyPtr NewIpStrategy(IpRangeSet set, std::size_t count) {
  return std::make_shared<IpStrategy>(std::move(set), count);
}

}  // namespace vornik::ruleprovider
