// Proxies, proxy groups in dependency order, proxy providers, the "default"
// provider and GLOBAL, and the dialer-proxy check.
#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

#include <yaml-cpp/yaml.h>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "common/structure/structure.h"
#include "adapter/provider/provider.h"
#include "config/pipeline.h"
#include "constant/path.h"

#include "adapter/outboundgroup/outboundgroup.h"
#include "adapter/outboundgroup/options.h"

namespace vornik::config {
namespace {

const structure::Decoder& WeakDecoder() {
  // A function-local static is built on first use, once, even when several threads arrive
  // together.
  static const structure::Decoder decoder{structure::Option{.weakly_typed_input = true}};
  return decoder;
}

// Takes the names by value so that sorting leaves the caller's list alone; "b" and "a" come out as
// "[a b]".
std::string NameList(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.push_back(' ');
    out += names[i];
  }
  out.push_back(']');
  return out;
}

ProxyPtr Builtin(ProxyAdapterPtr adapter) { return adapter::NewProxy(std::move(adapter)); }

// Whether dialling through proxy can come back to provider: a group that
// draws from it, directly or through nested groups.
bool LeadsTo(const ProxyPtr& proxy, const ProxyProvider* provider, std::set<const void*>& seen) {
  // A null proxy or one that is no group ends this branch. A group met again is either still being
  // searched further up or was searched without a hit, so skipping it loses nothing and keeps a
  // ring of groups from recursing forever.
  auto* group = proxy ? outboundgroup::AsGroup(proxy) : nullptr;
  if (!group || !seen.insert(group).second) return false;
  for (const auto& p : group->Providers()) {
    if (p.get() == provider) return true;
    for (const auto& member : p->Proxies())
      if (LeadsTo(member, provider, seen)) return true;
  }
  return false;
}

// A provider whose proxies dial through a group that uses the provider
// would loop on every connection.
Error VerifyProviderDialers(const std::map<std::string, YAML::Node>& mappings, const Config& cfg) {
  for (const auto& [name, mapping] : mappings) {
    std::string dialer;
    // The dialer inside "override" wins; the top-level key is read only when this leaves dialer
    // empty.
    if (auto o = mapping["override"]; o && o.IsMap() && o["dialer-proxy"] && o["dialer-proxy"].IsScalar())
      dialer = o["dialer-proxy"].Scalar();
    if (auto d = mapping["dialer-proxy"]; dialer.empty() && d && d.IsScalar()) dialer = d.Scalar();
    if (dialer.empty()) continue;
    auto it = cfg.Proxies.find(dialer);
    if (it == cfg.Proxies.end()) return Errorf("parse proxy provider %s error: dialer-proxy [%s] not found", name, dialer);
    // Fresh for each provider, because a group that does not lead to one provider may still lead
    // to the next.
    std::set<const void*> seen;
    // The lookup by name succeeds because ParseProxies stored a provider for each key of this same
    // map before calling.
    if (LeadsTo(it->second, cfg.Providers.at(name).get(), seen))
      return Errorf("parse proxy provider %s error: dialer-proxy [%s] uses this provider itself", name, dialer);
  }
  return {};
}

}  // namespace

// Orders groups so that members come before the groups listing them, by taking groups nobody lists
// and filling the result from the back. With A listing B and B listing DIRECT, A goes to slot 1,
// which frees B for slot 0, giving B, A. ParseProxies needs this order, as a group is built from
// proxies already in the map.
Result<std::vector<YAML::Node>> ProxyGroupsDagSort(const std::vector<YAML::Node>& groups) {
  struct Node {
    int group = -1;  // index into groups, -1 for a member that is no group
    // Counts mentions, not distinct groups: a member listed twice adds two here and has two taken
    // off when its group is placed.
    int in = 0;
    std::vector<std::string> members;
  };
  std::unordered_map<std::string, Node> graph;
  std::vector<std::string> group_names;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Only name and members matter for the order; decoding all of it fails
    // a malformed group here first.
    outboundgroup::GroupCommonOption option;
    std::string name;
    // Read by hand for the error text, since a failed decode may not have filled option.Name.
    if (groups[i].IsMap())
      if (auto n = groups[i]["name"]; n && n.IsScalar()) name = n.Scalar();
    if (auto e = WeakDecoder().Decode(groups[i], option)) return Errorf("ProxyGroup %s: %s", name, e);
    Node& node = graph[option.Name];
    if (node.group >= 0) return Errorf("ProxyGroup %s: duplicate group name", option.Name);
    node.group = static_cast<int>(i);
    node.members = option.Proxies;
    group_names.push_back(option.Name);
    for (const auto& member : option.Proxies) graph[member].in++;
  }

  std::vector<YAML::Node> ordered(groups.size());
  std::size_t free_slot = groups.size();
  std::deque<std::string> queue;
  // A group that lists itself has a count of at least one, so it is not queued and ends up in the
  // loop report.
  for (const auto& name : group_names)
    if (graph[name].in == 0) queue.push_back(name);
  std::set<std::string> done;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    done.insert(name);
    Node& node = graph[name];
    // A plain proxy or built-in takes part in the counting but has no slot in the result.
    if (node.group < 0) continue;
    ordered[--free_slot] = groups[node.group];
    for (const auto& member : node.members)
      if (--graph[member].in == 0) queue.push_back(member);
  }
  // Each placed group used one slot, so zero means all were placed. With no groups at all this is
  // true from the start.
  if (free_slot == 0) return ordered;

  // Peel off what leads nowhere; what stays is on a loop.
  std::set<std::string> left;
  for (const auto& [name, node] : graph)
    if (!done.count(name)) left.insert(name);
  // Names below a loop are unplaced too, so dead ends are removed until a pass changes nothing.
  // With A listing B, B listing A and C, and C listing DIRECT, the first pass drops DIRECT, the
  // second C, and the report reads "[A B]".
  for (bool changed = true; changed;) {
    changed = false;
    for (auto it = left.begin(); it != left.end();) {
      const Node& node = graph[*it];
      bool leads = std::any_of(node.members.begin(), node.members.end(), [&](const auto& m) { return left.count(m); });
      if (!leads) {
        it = left.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
  return Errorf("loop is detected in ProxyGroup, please check following ProxyGroups: %s",
                NameList({left.begin(), left.end()}));
}

// Follows each chain of dialer-proxy names to its end. For a to b to c, all three enter clean
// after the first walk, so b and c are not walked again.
Error VerifyDialerProxies(const std::map<std::string, ProxyPtr>& proxies) {
  std::set<std::string> clean;
  for (const auto& [name, proxy] : proxies) {
    std::set<std::string> path;
    std::string current = name;
    while (!clean.count(current)) {
      path.insert(current);
      auto it = proxies.find(current);
      std::string next = it->second->ProxyInfo().DialerProxy;
      if (next.empty()) break;
      if (!proxies.count(next)) return Errorf("proxy [%s] dialer-proxy [%s] not found", current, next);
      // Meeting a name from the current walk means the chain has turned back on itself. The
      // message gives the proxy the walk started from, which may lie outside the ring.
      if (path.count(next)) return Errorf("proxy [%s] has circular dialer-proxy dependency", name);
      current = next;
    }
    clean.insert(path.begin(), path.end());
  }
  return {};
}

Error ParseProxies(const RawConfig& raw, const ParseContext& ctx, Config& cfg) {
  auto& proxies = cfg.Proxies;
  // Entered before the user's proxies, so that a configured proxy called "DIRECT" fails the
  // duplicate check instead of replacing the built-in.
  proxies["DIRECT"] = Builtin(outbound::NewDirect());
  proxies["REJECT"] = Builtin(outbound::NewReject());
  proxies["REJECT-DROP"] = Builtin(outbound::NewRejectDrop());
  proxies["COMPATIBLE"] = Builtin(outbound::NewCompatible());
  proxies["PASS"] = Builtin(outbound::NewPass());
  proxies["PASS-RULE"] = Builtin(outbound::NewPassRule());

  std::vector<std::string> global_names{"DIRECT", "REJECT"};
  std::vector<std::string> all_proxies;
  all_proxies.reserve(raw.Proxy.size());
  global_names.reserve(raw.Proxy.size() + raw.ProxyGroup.size() + 2);

  adapter::ProxyOptions options;
  options.Tunnel = ctx.tunnel;
  for (std::size_t i = 0; i < raw.Proxy.size(); ++i) {
    auto proxy = adapter::ParseProxy(raw.Proxy[i], options);
    if (!proxy) return Errorf("proxy %d: %w", i, proxy.error());
    const std::string& name = (*proxy)->Name();
    if (proxies.count(name)) return Errorf("proxy %s is the duplicate name", name);
    // name is still used after this move, which hands over the pointer and leaves the proxy object
    // where it is.
    proxies.emplace(name, std::move(*proxy));
    global_names.push_back(name);
    all_proxies.push_back(name);
  }

  bool has_global = false;
  for (std::size_t i = 0; i < raw.ProxyGroup.size(); ++i) {
    const YAML::Node& group = raw.ProxyGroup[i];
    YAML::Node name = group.IsMap() ? group["name"] : YAML::Node();
    if (!name || !name.IsScalar() || !structure::detail::IsString(name)) return Errorf("proxy group %d: missing name", i);
    // Names are collected here in document order, before sorting, so GLOBAL lists groups as the
    // user wrote them and not in build order.
    global_names.push_back(name.Scalar());
    if (name.Scalar() == "GLOBAL") has_global = true;
  }

  auto ordered = ProxyGroupsDagSort(raw.ProxyGroup);
  if (!ordered) return ordered.error();

  std::vector<std::string> all_providers;
  for (const auto& [name, mapping] : raw.ProxyProvider) {
    // The name is reserved because the provider over the GLOBAL members is stored under it further
    // down.
    if (name == "default") return Errorf("can not defined a provider called `%s`", name);
    auto provider = provider::ParseProxyProvider(name, mapping, ctx.tunnel);
    if (!provider) return Errorf("parse proxy provider %s error: %w", name, provider.error());
    cfg.Providers[name] = std::move(provider).value();
    std::string type;
    if (auto t = mapping["type"]; t && t.IsScalar()) type = t.Scalar();
    cfg.ProxyProviderOptions[name] = ProviderOptions{name, type, mapping};
    all_providers.push_back(name);
  }
  // Groups receive these lists in name order, whatever the document's order was; global_names is
  // not sorted.
  std::sort(all_proxies.begin(), all_proxies.end());
  std::sort(all_providers.begin(), all_providers.end());

  for (std::size_t i = 0; i < ordered->size(); ++i) {
    auto group = outboundgroup::ParseProxyGroup((*ordered)[i], proxies, cfg.Providers, all_proxies, all_providers);
    // The index counts in build order, so it can differ from the group's position in the document.
    if (!group) return Errorf("proxy group[%d]: %w", i, group.error());
    const std::string name = (*group)->Name();
    if (proxies.count(name)) return Errorf("proxy group %s: the duplicate name", name);
    proxies.emplace(name, adapter::NewProxy(std::move(*group)));
  }

  // The group component builds "default" along with the selector over it.
  if (!has_global) {
    auto global = outboundgroup::NewGlobalSelector(global_names, proxies, cfg.Providers);
    if (!global) return Errorf("new GLOBAL proxy group error: %w", global.error());
    proxies["GLOBAL"] = adapter::NewProxy(std::move(*global));
    // Has to wait until all groups exist, since a provider may dial through any of them, GLOBAL
    // included.
    if (auto e = VerifyProviderDialers(raw.ProxyProvider, cfg)) return e;
    return VerifyDialerProxies(proxies);
  }
  // With a user-defined GLOBAL no selector is created, so "default" is put together here from the
  // same names, leaving out the pass types.
  std::vector<ProxyPtr> members;
  members.reserve(global_names.size());
  for (const auto& name : global_names) {
    const auto& proxy = proxies.at(name);
    if (proxy->Type() == AdapterType::Pass || proxy->Type() == AdapterType::PassRule) continue;
    members.push_back(proxy);
  }
  // No URL of its own: it never tests by itself.
  auto provider = provider::NewCompatibleProvider(
      "default", members, provider::NewHealthCheck(members, "", 5000, 0, true, IntRanges<std::uint16_t>{}));
  if (!provider) return provider.error();
  cfg.Providers["default"] = *provider;
  if (auto e = VerifyProviderDialers(raw.ProxyProvider, cfg)) return e;
  return VerifyDialerProxies(proxies);
}

}  // namespace vornik::config
