/*
 * Turns provider content into proxies in two steps: Select works out the final mappings, and Parse
 * calls it and builds a proxy from each. New compiles the patterns and rename rules once into a
 * State that copies of the parser share and that is read-only from then on. Content is tried as
 * YAML first and as share links second. One proxy that fails in an override expression or in
 * building fails the whole call, so a caller gets a full list or an error.
 */
#include "adapter/provider/payload.h"

#include <set>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "adapter/adapter.h"
#include "common/convert/convert.h"

namespace vornik::provider {

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Go-style "$1" / "${1}" / "${name}" references in RE2's "\1" form.
std::string Re2Rewrite(std::string_view target) {
  std::string out;
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    // RE2 reads a backslash in a rewrite as the start of an escape, so a literal one is doubled.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '$' && i + 1 < target.size()) {
      std::size_t j = i + 1;
      bool braced = target[j] == '{';
      if (braced) ++j;
      std::size_t k = j;
      while (k < target.size() && std::isdigit(static_cast<unsigned char>(target[k]))) ++k;
      if (k > j && (!braced || (k < target.size() && target[k] == '}'))) {
        out += '\\';
        out.append(target.substr(j, k - j));
        // Leaves i on the last character used, since the loop adds one: in "${1}-x" that is the
        // closing brace, in "$1-x" the digit, and both give "\1-x".
        i = braced ? k : k - 1;
      } else {
        // Without digits, or with an unclosed brace, the dollar sign stays literal and the next
        // rounds copy what follows.
        out += c;
      }
    } else {
      out += c;
    }
  }
  return out;
}

struct NameRewrite {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

}  // namespace

struct PayloadParser::State {
  PayloadOptions o;
  std::vector<NamePattern> filters;
  std::vector<NamePattern> excludes;
  std::vector<std::string> exclude_types;
  std::vector<NameRewrite> names;
};

Result<PayloadParser> PayloadParser::New(PayloadOptions o) {
  auto s = std::make_shared<State>();
  auto excludes = CompilePatterns(o.exclude_filter);
  if (!excludes) return Errorf("invalid excludeFilter regex: %w", excludes.error());
  auto filters = CompilePatterns(o.filter);
  if (!filters) return Errorf("invalid filter regex: %w", filters.error());
  if (!o.age_secret_key.empty())
    if (Error e = CheckAgeIdentities(o.age_secret_key)) return Errorf("invalid age-secret-key: %w", e);
  for (const auto& rule : o.overrides.proxy_name) {
    auto re = std::make_unique<RE2>(rule.pattern, RE2::Quiet);
    if (!re->ok()) return Errorf("proxy name replace error: %w", Error::New(re->error()));
    s->names.push_back({std::move(re), Re2Rewrite(rule.target)});
  }
  s->filters = std::move(filters).value();
  s->excludes = std::move(excludes).value();
  s->exclude_types = SplitList(o.exclude_type, '|');
  // Moved last, because the lines above still read o.
  s->o = std::move(o);
  PayloadParser p;
  p.s_ = std::move(s);
  return p;
}

namespace {

// The document's `proxies`, or the share links converted.
Result<std::vector<YAML::Node>> ReadProxies(std::string_view content) {
  // Kept so that the message can give both reasons when the links fail too.
  Error yaml_err;
  try {
    YAML::Node doc = YAML::Load(std::string(content));
    if (doc.IsMap()) {
      YAML::Node list = doc["proxies"];
      if (!list || list.IsNull()) return Error::New("file must have a `proxies` field");
      if (!list.IsSequence()) return Error::New("`proxies` must be a list");
      return std::vector<YAML::Node>(list.begin(), list.end());
    }
    yaml_err = Error::New("yaml: the content is not a mapping");
  } catch (const YAML::Exception& e) {
    yaml_err = Errorf("yaml: %s", e.what());
  }
  auto links = convert::ConvertsV2Ray(content);
  if (!links) return Errorf("%w, %w", yaml_err, links.error());
  return links;
}

}  // namespace

Result<std::vector<YAML::Node>> PayloadParser::Select(std::string_view content) const {
  const State& s = *s_;
  // Must outlive the block below, because content becomes a view into it.
  std::string decrypted;
  if (IsAgeArmored(content)) {
    auto plain = DecryptAge(content, s.o.age_secret_key);
    if (!plain) return Errorf("decrypt config error: %w", plain.error());
    decrypted = std::move(plain).value();
    content = decrypted;
  }
  auto mappings = ReadProxies(content);
  if (!mappings) return mappings.error();

  // One pass per filter sorts the result by filter first and document order second: filters "B"
  // and "A" on proxies A1, B1, A2 give B1, A1, A2. Without filters a single pass takes whatever is
  // not excluded.
  const std::size_t passes = s.filters.empty() ? 1 : s.filters.size();
  std::set<std::string, std::less<>> taken;
  std::vector<YAML::Node> out;
  for (std::size_t f = 0; f < passes; ++f) {
    for (std::size_t i = 0; i < mappings->size(); ++i) {
      const YAML::Node& m = (*mappings)[i];
      if (!m.IsMap()) continue;
      if (!s.exclude_types.empty()) {
        YAML::Node type = m["type"];
        // Once types are excluded, a mapping without a scalar type is dropped too.
        if (!type || !type.IsScalar()) continue;
        const std::string& t = type.Scalar();
        if (std::any_of(s.exclude_types.begin(), s.exclude_types.end(), [&](const auto& x) { return IEquals(x, t); }))
          continue;
      }
      YAML::Node name_node = m["name"];
      if (!name_node || !name_node.IsScalar()) continue;
      const std::string name = name_node.Scalar();
      if (std::any_of(s.excludes.begin(), s.excludes.end(), [&](const auto& p) { return p.Match(name); })) continue;
      if (!s.filters.empty() && !s.filters[f].Match(name)) continue;
      // Holds names from before renaming, so a proxy matching two filters comes out once, in the
      // earlier pass, and a second proxy of the same name is dropped.
      if (taken.count(name)) continue;

      // Nodes are handles to shared data, so without the clone the edits would change the parsed
      // mappings.
      YAML::Node copy = YAML::Clone(m);
      // Set before the fixed overrides, so a dialer-proxy among those wins.
      if (!s.o.dialer_proxy.empty()) copy["dialer-proxy"] = s.o.dialer_proxy;
      const Overrides& ov = s.o.overrides;
      if (ov.fixed && ov.fixed.IsMap())
        for (const auto& kv : ov.fixed) copy[kv.first.Scalar()] = YAML::Clone(kv.second);
      std::string new_name = name;
      // Rules run in order, each on the result of the one before. Prefix and suffix are added
      // afterwards, so no pattern sees them, and the expressions run last, on the renamed mapping.
      for (const auto& r : s.names) RE2::GlobalReplace(&new_name, *r.re, r.rewrite);
      new_name = ov.prefix + new_name + ov.suffix;
      copy["name"] = new_name;
      if (!ov.exprs.empty()) {
        std::span<YAML::Node> one(&copy, 1);
        if (Error e = ApplyOverrides(ov.exprs, one)) return Errorf("proxy %d override error: %w", i, e);
      }
      taken.insert(name);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

Result<std::vector<ProxyPtr>> PayloadParser::Parse(std::string_view content) const {
  auto mappings = Select(content);
  if (!mappings) return mappings.error();
  adapter::ProxyOptions options;
  options.Tunnel = s_->o.tunnel;
  options.ProviderName = s_->o.provider_name;
  std::vector<ProxyPtr> out;
  out.reserve(mappings->size());
  for (std::size_t i = 0; i < mappings->size(); ++i) {
    auto proxy = adapter::ParseProxy((*mappings)[i], options);
    // Here i counts the selected proxies, while the index in Select's error counts the document's
    // entries.
    if (!proxy) return Errorf("proxy %d error: %w", i, proxy.error());
    out.push_back(std::move(proxy).value());
  }
  if (out.empty()) {
    if (!s_->filters.empty()) return Error::New("doesn't match any proxy, please check your filter");
    return Error::New("file doesn't have any proxy");
  }
  return out;
}

}  // namespace vornik::provider
