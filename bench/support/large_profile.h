// The large profile the configuration benchmarks load: 5,000 proxies,
// 200 groups (a second layer of groups over the first) and 50,000 rules of
// the common kinds, as YAML text.
#pragma once

#include <string>

#include "common/format.h"

namespace vornik::bench {

// Builds one YAML document in memory, section by section: proxies p0 to p4999, then groups g0 to
// g199 over them, then rules that target the groups. The names follow from the loop indices, so a
// later section can refer to an earlier one without a lookup, and the text is the same on every
// call.
constexpr int kGroups = 200;
constexpr int kProxies = 5000;
constexpr int kRules = 50000;

inline std::string LargeProfile() {
  std::string doc = "mixed-port: 0\nmode: rule\nlog-level: silent\nproxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    if (i % 2)
      vornik::AppendF(doc, "  - {name: p%d, type: socks5, server: 127.%d.%d.1, port: %d, udp: true}\n", i, i / 256,
                      i % 256, 1080 + i % 1000);
    else
      vornik::AppendF(doc, "  - {name: p%d, type: http, server: 127.0.%d.%d, port: 8080, username: u, password: pw}\n",
                      i, i / 256, i % 256);
  }
  doc += "proxy-groups:\n";
  for (int g = 0; g < kGroups; ++g) {
    vornik::AppendF(doc, "  - {name: g%d, type: %s, proxies: [", g, g % 2 ? "select" : "url-test");
    // Group g takes 25 proxies from g * 25 on, so g199 ends at p4999 and each proxy is used once.
    for (int k = 0; k < 25; ++k) vornik::AppendF(doc, "p%d, ", (g * 25 + k) % kProxies);
    // Only groups from g10 on refer to another, and only to g0 to g9, so no cycle can form: g23
    // contains g3.
    if (g >= 10) vornik::AppendF(doc, "g%d, ", g % 10);  // a second layer of groups
    doc += "DIRECT]";
    if (g % 2 == 0) doc += ", url: 'http://127.0.0.1:9/generate_204', interval: 300";
    doc += "}\n";
  }
  doc += "rules:\n";
  // One short of kRules, as the closing MATCH rule makes up the total.
  for (int r = 0; r < kRules - 1; ++r) {
    std::string target = kGroups ? vornik::Sprintf("g%d", r % kGroups) : vornik::Sprintf("p%d", r % kProxies);
    switch (r % 5) {
      case 0: vornik::AppendF(doc, "  - DOMAIN-SUFFIX,site%d.example.test,%s\n", r, target); break;
      case 1: vornik::AppendF(doc, "  - DOMAIN,www.host%d.example.test,%s\n", r, target); break;
      case 2: vornik::AppendF(doc, "  - IP-CIDR,10.%d.%d.0/24,%s,no-resolve\n", (r / 256) % 256, r % 256, target); break;
      case 3: vornik::AppendF(doc, "  - DOMAIN-KEYWORD,keyword%d,%s\n", r, target); break;
      // The modulus keeps ports within 1 to 65000 however large kRules grows.
      case 4: vornik::AppendF(doc, "  - DST-PORT,%d,%s\n", 1 + r % 65000, target); break;
    }
  }
  doc += "  - MATCH,DIRECT\n";
  return doc;
}

}  // namespace vornik::bench
