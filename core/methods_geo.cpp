// The geo databases as the UI refreshes and asks them.
#include "common/json.h"
#include "common/runtime.h"
#include "component/geodata/geodata.h"
#include "core/methods.h"
#include "core/profile.h"

namespace vornik::core::methods {

namespace asio = boost::asio;

asio::awaitable<void> UpdateGeoData(Call& c) {
  auto doc = json::Parse(c.Text());
  const json::value* type = nullptr;
  const json::value* name = nullptr;
  if (doc && doc->is_object()) {
    type = json::Find(doc->get_object(), "geo-type");
    name = json::Find(doc->get_object(), "geo-name");
  }
  // Absent keys read as empty texts; present ones must be texts.
  bool readable = doc && doc->is_object() && (!type || type->is_string()) && (!name || name->is_string());
  if (!readable) {
    // Two failures share this branch: text that is not JSON answers with the parser's message,
    // while valid JSON of the wrong shape, such as [1] or a numeric "geo-type", gets the fixed
    // one.
    co_await c.Reply(json::string(doc ? "json: cannot unmarshal into the geo-data parameters" : doc.error().Message()));
    co_return;
  }
  const std::string kind = type ? std::string(type->get_string()) : "";
  // Stays null for a kind not listed below, including the empty one. Nothing runs then and the
  // answer is the same empty text as after a successful update.
  Error (*update)() = nullptr;
  if (kind == "MMDB") update = geodata::UpdateMMDB;
  if (kind == "ASN") update = geodata::UpdateASN;
  if (kind == "GeoIp") update = geodata::UpdateGeoIp;
  if (kind == "GeoSite") update = geodata::UpdateGeoSite;
  Error err;
  if (update) err = co_await Blocking([update] { return update(); });
  co_await c.Reply(json::string(err ? err.Message() : ""));
}

asio::awaitable<void> GetCountryCode(Call& c) {
  // Text that is no IP address skips the lookup and answers with an empty code.
  auto ip = IpAddr::Parse(c.Text());
  std::string code;
  if (ip) {
    auto& p = Current();
    // SetupConfig holds the same lock while it applies a profile, so lookup and setup take turns.
    co_await p.lock.Lock();
    AsyncMutex::Guard unlock(p.lock);
    // Opening the database on first use reads the file.
    code = co_await Blocking([ip = *ip] {
      auto reader = geodata::IPInstance();
      if (!reader) return std::string();
      auto codes = (*reader)->LookupCode(ip.Unmap());
      return codes.empty() ? std::string() : codes.front();
    });
  }
  co_await c.Reply(json::string(code));
}

}  // namespace vornik::core::methods
