// The checkers. The plain reachability ones are a table; the others each
// read their service's answers their own way.
#include <algorithm>
#include <array>
#include <cctype>

#include <boost/json/parse.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

// Must come before pcre2.h, which uses it to map the generic function names to the 8-bit library
// that fits char strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "component/servicecheck/servicecheck.h"

#ifndef QUORVEX_NETFLIX_TOKEN
#define QUORVEX_NETFLIX_TOKEN ""
#endif
#ifndef QUORVEX_DISNEY_CLIENT_KEY
#define QUORVEX_DISNEY_CLIENT_KEY ""
#endif

namespace vornik::servicecheck {
namespace {

namespace asio = boost::asio;

// ---- shared rules ----

std::string Normalize(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // Only two or three ASCII letters pass as a region: " us " gives "US", while "U1" and "title"
  // give an empty string, which the checkers use for "region unknown".
  if (s.size() < 2 || s.size() > 3) return {};
  std::string out;
  for (char c : s) {
    // The cast matters because toupper is undefined for negative char values.
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (u < 'A' || u > 'Z') return {};
    out.push_back(u);
  }
  return out;
}

// Returns a view into the input, so the caller's text must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads one value from "key=value" lines. With key "loc", the line "loc=DE" gives "DE"; a missing
// key gives an empty string.
std::string TraceValue(std::string_view body, std::string_view key) {
  while (!body.empty()) {
    auto nl = body.find('\n');
    auto line = body.substr(0, nl);
    // The "=" must follow the key directly, so "loc" doesn't match a line that starts with
    // "location=".
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return std::string(Trim(line.substr(key.size() + 1)));
    // The last line may lack a newline; it has been examined by now, so the search ends here.
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return {};
}

// A pattern compiled once; Capture gives its first group's text.
class Pattern {
 public:
  // A pattern that doesn't compile leaves code_ null, and Capture then reports no match for any
  // text. PCRE2_UTF makes both pattern and text be read as UTF-8.
  explicit Pattern(std::string_view pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &err, &offset,
                          nullptr);
  }
  ~Pattern() { pcre2_code_free(code_); }
  // Copying is ruled out because two objects would free the same compiled code.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // nullopt without a match; the group's text (possibly empty) otherwise.
  std::optional<std::string> Capture(std::string_view text) const {
    if (!code_) return std::nullopt;
    auto* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    // No match and a matching error, such as text that isn't valid UTF-8, both give a negative
    // code and end as nullopt.
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
    std::optional<std::string> out;
    // The return code is the highest matched group plus one, so 2 or more means that group 1 or a
    // later one took part. Elements 0 and 1 of the vector bound the whole match, 2 and 3 the first
    // group.
    if (rc >= 2) {
      auto* ov = pcre2_get_ovector_pointer(md);
      if (ov[2] != PCRE2_UNSET) out = std::string(text.substr(ov[2], ov[3] - ov[2]));
    } else if (rc == 1) {
      // The pattern matched without its group: an empty string, so that Matches still says true.
      out = std::string();
    }
    pcre2_match_data_free(md);
    return out;
  }
  bool Matches(std::string_view text) const { return Capture(text).has_value(); }

 private:
  pcre2_code* code_ = nullptr;
};

std::string CaptureOr(const Pattern& p, std::string_view text) { return p.Capture(text).value_or(std::string()); }

bool IsOk(int code) { return code >= 200 && code <= 299; }

// Puts the probe's own failure word in the status; region stays empty and the delay is 0.
Item Failed(std::string_view id, const ProbeResult& r) { return {std::string(id), r.failure, {}, 0}; }

// With a failure its word; otherwise by status code.
Item Plain(std::string_view id, const ProbeResult& r) {
  if (r.Failed()) return Failed(id, r);
  // For example 204 is "available", 451 is "restricted", and 404 or 500 is "unavailable".
  std::string status = IsOk(r.status) ? "available"
                       : (r.status == 401 || r.status == 403 || r.status == 429 || r.status == 451) ? "restricted"
                                                                                                     : "unavailable";
  return {std::string(id), std::move(status), {}, r.delay};
}

std::string Https(std::string_view host, std::string_view path) {
  std::string url = "https://";
  url.append(host).append(path);
  return url;
}

// ---- reachability: one GET, the plain item ----

struct Reach {
  std::string_view id;
  // A pointer to a member rather than a host name: the table stays constant, and the host is read
  // from the Settings passed to each check.
  std::string Settings::* host;
  std::string_view path;
  bool skip_verify;
};
// kCheckers refers to these rows by index, so a row added or moved here shifts the entries there:
// CheckReach<2> must remain the "gosuslugi" row.
constexpr std::array kReach{
    Reach{"google", &Settings::google, "/generate_204", false},
    Reach{"github", &Settings::github, "/", false},
    Reach{"gosuslugi", &Settings::gosuslugi, "/", true},
    Reach{"sberbank", &Settings::sberbank, "/CSAFront/index.do", true},
    Reach{"vk", &Settings::vk, "/", false},
    Reach{"yandex", &Settings::yandex, "/", false},
    Reach{"kinopoisk", &Settings::kinopoisk, "/", false},
};

// The row is a template argument, so each row yields a plain function with the same signature as
// the other checkers and needs no captured state. Prober and settings are references held across
// the co_await, so both must outlive the check.
template <std::size_t I>
asio::awaitable<Item> CheckReach(Prober& p, const Settings& s) {
  const auto& c = kReach[I];
  auto r = co_await p.Probe({.url = Https(s.*c.host, c.path), .skip_cert_verify = c.skip_verify});
  co_return Plain(c.id, r);
}

// ---- the others ----

asio::awaitable<Item> YouTube(Prober& p, const Settings& s) {
  // Tried in order until one captures something. Being static, the patterns are compiled on the
  // first call only.
  static const Pattern kRegions[] = {
      Pattern(R"re((?i)id=["']country-code["'][^>]*>\s*([A-Za-z]{2,3})\s*<)re"),
      Pattern(R"re("GL"\s*:\s*"([A-Za-z]{2})")re"),
      Pattern(R"re("countryCode"\s*:\s*"([A-Za-z]{2})")re"),
      Pattern(R"re("country_code"\s*:\s*"([A-Za-z]{2})")re"),
  };
  auto r = co_await p.Probe({.url = Https(s.youtube, "/premium?hl=en"), .body_limit = 524288});
  if (r.Failed()) co_return Failed("youtube", r);
  Item item = Plain("youtube", r);
  for (const auto& pattern : kRegions) {
    auto c = pattern.Capture(r.body);
    if (c && !c->empty()) {
      item.region = Normalize(*c);
      break;
    }
  }
  // Text in the page overrides the status that Plain took from the response code, and the offer
  // markers are tested before the refusals.
  if (r.Contains({"\"browseid\":\"spunlimited\"", "ytpremiumofferstier"})) item.status = "available";
  else if (r.Contains({"youtube premium is not available in your country", "premium is not available in your country",
                       "premium is not available in your region"}))
    item.status = "unsupported-region";
  co_return item;
}

// Combines three independent probes: the first sets status and delay, the second only the region,
// and the third can replace the status. A failed first probe doesn't end the check, so a region
// may appear beside a failure word.
asio::awaitable<Item> ChatGPT(Prober& p, const Settings& s) {
  Item item{"chatgpt", "", "", 0};
  auto main = co_await p.Probe({.url = Https(s.chatgpt_ios, "/")});
  if (main.Failed()) {
    item.status = main.failure;
  } else {
    item.delay = main.delay;
    // The verdict rests on the page's text alone, not on its status code. The "request is not
    // allowed" answer counts as available, and a page with none of these texts is "failed".
    item.status = main.Contains({"you may be connected to a disallowed isp"})          ? "disallowed-isp"
                  : main.Contains({"sorry, you have been blocked"})                      ? "blocked"
                  : main.Contains({"request is not allowed. please try again later."}) ? "available"
                                                                                         : "failed";
  }
  auto trace = co_await p.Probe({.url = Https(s.chatgpt_web, "/cdn-cgi/trace")});
  if (!trace.Failed()) item.region = Normalize(TraceValue(trace.body, "loc"));
  auto compliance = co_await p.Probe({.url = Https(s.chatgpt_api, "/compliance/cookie_requirements")});
  // Comes last so that an explicit "unsupported_country" wins over whatever the first probe
  // concluded, even a failure.
  if (!compliance.Failed() && compliance.Contains({"unsupported_country"})) item.status = "unsupported-region";
  co_return item;
}

// Judges by location alone: "loc=DE" gives region "DE" and "available", "loc=RU" gives
// "unsupported-region". The list holds two-letter codes in upper case, the form Normalize
// produces.
asio::awaitable<Item> Claude(Prober& p, const Settings& s) {
  static constexpr std::array<std::string_view, 10> kUnsupported{"AF", "BY", "CN", "CU", "HK",
                                                                 "IR", "KP", "MO", "RU", "SY"};
  auto r = co_await p.Probe({.url = Https(s.claude, "/cdn-cgi/trace")});
  if (r.Failed()) co_return Failed("claude", r);
  Item item{"claude", "", Normalize(TraceValue(r.body, "loc")), r.delay};
  // Without a usable region the list can't be consulted, so the result is "failed" rather than
  // "available".
  item.status = item.region.empty() ? "failed"
                : std::ranges::find(kUnsupported, item.region) != kUnsupported.end() ? "unsupported-region"
                                                                                      : "available";
  co_return item;
}

asio::awaitable<Item> Gemini(Prober& p, const Settings& s) {
  static constexpr std::string_view kMarker = ",2,1,200,\"";
  static constexpr std::array<std::string_view, 9> kUnsupported{"CHN", "RUS", "BLR", "CUB", "IRN",
                                                                "PRK", "SYR", "HKG", "MAC"};
  // Ends the download once the marker and the three characters after it have arrived. With only
  // "DE" received after the marker two bytes are left and reading goes on; with "DEU" it stops.
  auto r = co_await p.Probe({.url = Https(s.gemini, "/"), .body_limit = 2097152, .stop = [](std::string_view b) {
                               auto at = b.find(kMarker);
                               // find has placed the whole marker inside b, so the unsigned
                               // subtraction can't wrap around.
                               return at != std::string_view::npos && b.size() - at - kMarker.size() >= 3;
                             }});
  if (r.Failed()) co_return Failed("gemini", r);
  Item item{"gemini", "failed", "", r.delay};
  auto at = r.body.find(kMarker);
  // Repeated because the body may also have ended, or reached its limit, without the marker or the
  // full code.
  if (at == std::string::npos || r.body.size() - at - kMarker.size() < 3) co_return item;
  auto region = std::string_view(r.body).substr(at + kMarker.size(), 3);
  // Anything but three capitals isn't taken for a region, and the item keeps its "failed" status.
  // Normalize isn't used here, as it would accept lower case and two letters.
  if (!std::ranges::all_of(region, [](char c) { return c >= 'A' && c <= 'Z'; })) co_return item;
  item.region = std::string(region);
  item.status = std::ranges::find(kUnsupported, region) != kUnsupported.end() ? "unsupported-region" : "available";
  co_return item;
}

// Tries the speed test first when a token is set, then falls back to title pages. Only a 403 or a
// non-empty target list from the speed test settles the result; a failed probe, malformed JSON or
// an empty list leads to the fallback.
asio::awaitable<Item> Netflix(Prober& p, const Settings& s) {
  if (!s.netflix_token.empty()) {
    auto speed = co_await p.Probe(
        {.url = Https(s.netflix_speedtest, "/netflix/speedtest/v2?https=true&token=" + s.netflix_token + "&urlCount=5")});
    if (!speed.Failed()) {
      if (speed.status == 403) co_return Item{"netflix", "blocked", "", speed.delay};
      boost::system::error_code ec;
      // The overload with an error code reports malformed JSON through ec instead of throwing.
      auto doc = boost::json::parse(speed.body, ec);
      std::string region;
      bool ok = false;
      if (!ec && doc.is_object()) {
        if (auto* targets = doc.as_object().if_contains("targets"); targets && targets->is_array()) {
          const auto& list = targets->as_array();
          // One target is enough for "available"; a missing or oddly typed country only leaves the
          // region empty.
          ok = !list.empty();
          if (ok && list[0].is_object())
            if (auto* loc = list[0].as_object().if_contains("location"); loc && loc->is_object())
              if (auto* country = loc->as_object().if_contains("country"); country && country->is_string())
                region = Normalize(country->as_string());
        }
      }
      if (ok) co_return Item{"netflix", "available", region, speed.delay};
    }
  }
  auto a = co_await p.Probe({.url = Https(s.netflix, "/title/81280792")});
  if (a.Failed()) co_return Failed("netflix", a);
  auto b = co_await p.Probe({.url = Https(s.netflix, "/title/70143836")});
  if (b.Failed()) co_return Failed("netflix", b);
  Item item{"netflix", "", "", a.delay};
  // Order decides mixed answers. 404 with 404 is "originals-only", 404 with 403 is
  // "unsupported-region", and 404 with 200 is "available". Pairs that match none of the three
  // tests are judged by the first title alone, so 404 with 500 is "unavailable".
  if (a.status == 404 && b.status == 404) item.status = "originals-only";
  else if (a.status == 403 || b.status == 403) item.status = "unsupported-region";
  else if (a.status == 200 || a.status == 301 || b.status == 200 || b.status == 301) item.status = "available";
  else item.status = IsOk(a.status)                                            ? "available"
                     : (a.status == 401 || a.status == 429 || a.status == 451) ? "restricted"
                                                                                 : "unavailable";
  if (item.status == "available") {
    // Redirects stay off because the region is read from the Location header, which following the
    // redirect would use up.
    auto c = co_await p.Probe({.url = Https(s.netflix, "/title/80018499"), .no_redirect = true});
    if (!c.Failed()) {
      std::vector<std::string_view> parts;
      std::string_view loc = c.location;
      for (std::size_t from = 0;;) {
        auto slash = loc.find('/', from);
        // On the last piece slash is npos; the difference is then larger than what remains, and
        // substr cuts it to the end of the string.
        parts.push_back(loc.substr(from, slash - from));
        if (slash == std::string_view::npos) break;
        from = slash + 1;
      }
      // An absolute location with path "/de-en/title/80018499" splits into "https:", "", the host,
      // "de-en" and so on, so part 3 gives "DE". With path "/title/80018499" part 3 is "title",
      // which Normalize turns into an empty region.
      if (parts.size() > 3) item.region = Normalize(parts[3].substr(0, parts[3].find('-')));
    }
  }
  co_return item;
}

// Runs three requests in a fixed order, each needing the one before: the device reply yields an
// assertion, the token request trades it for a refresh token, and the graph request uses that to
// get the session with country and support flag. The delay is that of the first request.
asio::awaitable<Item> DisneyPlus(Prober& p, const Settings& s) {
  static const Pattern kAssertion(R"re("assertion"\s*:\s*"([^"]+)")re");
  static const Pattern kRefresh(R"re("refresh_token"\s*:\s*"([^"]+)")re");
  static const Pattern kCountry(R"re("countryCode"\s*:\s*"([^"]+)")re");
  static const Pattern kSupported(R"re("inSupportedLocation"\s*:\s*(false|true))re");
  const http::Header auth{"authorization", "Bearer " + s.disney_client_key};
  auto devices = co_await p.Probe({.method = "POST",
                                   .url = Https(s.disney_api, "/devices"),
                                   .body = R"({"deviceFamily":"browser","applicationRuntime":"chrome","deviceProfile":"windows","attributes":{}})",
                                   .headers = {auth, {"content-type", "application/json; charset=UTF-8"}}});
  if (devices.Failed()) co_return Failed("disney-plus", devices);
  Item item{"disney-plus", "failed", "", devices.delay};
  if (devices.status == 403) {
    item.status = "blocked";
    co_return item;
  }
  auto assertion = kAssertion.Capture(devices.body);
  if (!assertion) co_return item;
  std::string form =
      "grant_type=urn:ietf:params:oauth:grant-type:token-exchange&latitude=0&longitude=0&platform=browser&"
      "subject_token=";
  // The assertion becomes a form value, so characters such as "&", "+" and "=" must be
  // percent-encoded or they would change the form's fields.
  form += boost::urls::encode(*assertion, boost::urls::unreserved_chars);
  form += "&subject_token_type=urn:bamtech:params:oauth:token-type:device";
  auto token = co_await p.Probe({.method = "POST",
                                 .url = Https(s.disney_api, "/token"),
                                 .body = std::move(form),
                                 .headers = {auth, {"content-type", "application/x-www-form-urlencoded"}}});
  if (token.Failed()) co_return Failed("disney-plus", token);
  // These refusals are recognised by the body's text, whatever the status code.
  if (token.body.find("forbidden-location") != std::string::npos || token.body.find("403 ERROR") != std::string::npos) {
    item.status = "blocked";
    co_return item;
  }
  auto refresh = kRefresh.Capture(token.body);
  if (!refresh) co_return item;
  std::string graph =
      R"({"query":"mutation refreshToken($input: RefreshTokenInput!) { refreshToken(refreshToken: $input) { activeSession { sessionId } } }","variables":{"input":{"refreshToken":")";
  // The capture stops before the first quote, so the token goes between the quotes just as it
  // stood in the reply.
  graph += *refresh;
  graph += R"("}}})";
  auto session = co_await p.Probe({.method = "POST",
                                   .url = Https(s.disney_api, "/graph/v1/device/graphql"),
                                   .body = std::move(graph),
                                   .headers = {auth, {"content-type", "application/json"}}});
  // Unlike the first two requests, a failure here keeps the item's "failed" status and its delay
  // instead of taking the probe's failure word.
  if (session.Failed() || session.body.empty() || session.status > 399) co_return item;
  auto country = kCountry.Capture(session.body);
  if (!country) {
    item.status = "unavailable";
    co_return item;
  }
  item.region = Normalize(*country);
  auto supported = kSupported.Capture(session.body);
  // Three outcomes: no flag is "failed", "true" is "available" and "false" is "coming-soon". The
  // region is kept in all three.
  item.status = !supported ? "failed" : *supported == "true" ? "available" : "coming-soon";
  co_return item;
}

asio::awaitable<Item> PrimeVideo(Prober& p, const Settings& s) {
  static const Pattern kTerritory(R"re("currentTerritory":"([^"]+)")re");
  auto r = co_await p.Probe({.url = Https(s.prime_video, "/"), .body_limit = 2097152, .stop = [](std::string_view b) {
                               // Either marker settles the result, so the rest of the page isn't
                               // needed. kTerritory is static and can be used without a capture.
                               return b.find("isServiceRestricted") != std::string_view::npos || kTerritory.Matches(b);
                             }});
  if (r.Failed()) co_return Failed("prime-video", r);
  Item item{"prime-video", "failed", "", r.delay};
  // Tested before the territory, so a body that holds both counts as restricted and gets no
  // region.
  if (r.body.find("isServiceRestricted") != std::string::npos) {
    item.status = "unsupported-region";
  } else if (auto t = kTerritory.Capture(r.body)) {
    item.status = "available";
    item.region = Normalize(*t);
  }
  co_return item;
}

asio::awaitable<Item> Spotify(Prober& p, const Settings& s) {
  static const Pattern kCountry(R"re("countryCode"\s*:\s*"([^"]+)")re");
  auto r = co_await p.Probe({.url = Https(s.spotify, "/api/content/v1/country-selector?platform=web&format=json")});
  if (r.Failed()) co_return Failed("spotify", r);
  Item item{"spotify", "", "", r.delay};
  std::string region;
  // The address reached after redirects is the first source of the region: a path starting
  // "/de-en/" gives "de", later "DE". If the first segment is still "api", or the address doesn't
  // parse, the region comes from the body.
  if (auto u = boost::urls::parse_uri(r.final_url)) {
    // path() returns a decoded copy by value; it is kept in a variable because the views below
    // point into it.
    std::string decoded = u->path();
    std::string_view path = decoded;
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    auto segment = path.substr(0, path.find('/'));
    if (!segment.empty() && segment != "api") region = std::string(segment.substr(0, segment.find('-')));
  }
  if (region.empty()) region = CaptureOr(kCountry, r.body);
  item.region = Normalize(region);
  if (IsOk(r.status)) item.status = r.Contains({"not available in your country"}) ? "unsupported-region" : "available";
  else if (r.status == 403 || r.status == 451) item.status = "unsupported-region";
  else if (r.status == 401 || r.status == 429) item.status = "restricted";
  else item.status = "unavailable";
  co_return item;
}

asio::awaitable<Item> TikTok(Prober& p, const Settings& s) {
  // "[^{}]*?" can't cross a brace, so the region must stand directly in the app-context object,
  // before any nested one.
  static const Pattern kRegion(R"re("webapp\.app-context"\s*:\s*\{[^{}]*?"region"\s*:\s*"([^"]*)")re");
  auto r = co_await p.Probe({.url = Https(s.tiktok, "/"), .body_limit = 2097152,
                             .stop = [](std::string_view b) { return kRegion.Matches(b); }});
  if (r.Failed()) co_return Failed("tiktok", r);
  Item item{"tiktok", "failed", Normalize(CaptureOr(kRegion, r.body)), r.delay};
  bool refused = r.Contains({"access denied", "not available in your region", "tiktok is not available"});
  // The refusal texts count only in a successful answer. A status other than 2xx, 403 or 451
  // leaves "failed", though the region may be filled in.
  if (IsOk(r.status)) item.status = refused ? "unsupported-region" : "available";
  else if (r.status == 403 || r.status == 451) item.status = "unsupported-region";
  co_return item;
}

asio::awaitable<Item> Discord(Prober& p, const Settings& s) {
  static const Pattern kCountry(R"re("country_code"\s*:\s*"([^"]+)")re");
  auto r = co_await p.Probe({.url = Https(s.discord, "/api/v9/auth/location-metadata")});
  // Plain deals with a failed probe itself, so no separate test is needed; the region is read only
  // from a successful answer.
  Item item = Plain("discord", r);
  if (item.status == "available") item.region = Normalize(CaptureOr(kCountry, r.body));
  co_return item;
}

// Select returns the checkers in this order when no names are given. Each id repeats the one its
// function puts in the item, so the two must be changed together.
constexpr std::array<Checker, 17> kCheckers{{
    {"google", CheckReach<0>},
    {"github", CheckReach<1>},
    {"youtube", YouTube},
    {"chatgpt", ChatGPT},
    {"claude", Claude},
    {"gemini", Gemini},
    {"netflix", Netflix},
    {"disney-plus", DisneyPlus},
    {"prime-video", PrimeVideo},
    {"spotify", Spotify},
    {"tiktok", TikTok},
    {"discord", Discord},
    {"gosuslugi", CheckReach<2>},
    {"sberbank", CheckReach<3>},
    {"vk", CheckReach<4>},
    {"yandex", CheckReach<5>},
    {"kinopoisk", CheckReach<6>},
}};

}  // namespace

// Built once, on the first call, and then shared; the two keys are those set at compile time.
const Settings& DefaultSettings() {
  static const Settings s = [] {
    Settings s;
    s.netflix_token = QUORVEX_NETFLIX_TOKEN;
    s.disney_client_key = QUORVEX_DISNEY_CLIENT_KEY;
    return s;
  }();
  return s;
}

// The view points at a constant of static duration, so it stays valid for the whole run.
std::span<const Checker> Checkers() { return kCheckers; }

// The pointers lead into kCheckers and need no freeing. The result follows the order of names: an
// unknown name is skipped without an error, and a repeated one is returned twice.
std::vector<const Checker*> Select(std::span<const std::string> names) {
  std::vector<const Checker*> out;
  if (names.empty()) {
    for (const auto& c : kCheckers) out.push_back(&c);
    return out;
  }
  for (const auto& name : names)
    for (const auto& c : kCheckers)
      if (c.id == name) out.push_back(&c);
  return out;
}

}  // namespace vornik::servicecheck
