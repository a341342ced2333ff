// The checkers' reading of answers, against canned probe results, and the
// run's scheduling against a dial that never answers.
#include <map>

#include <gtest/gtest.h>

#include "component/servicecheck/servicecheck.h"
#include "tests/support/await.h"

namespace vornik::servicecheck {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The delay is fixed at 42, so a result ending in "/42" shows that the checker took its delay from
// a probe that got an answer. A test can pass just a status, and the other texts then stay empty.
ProbeResult Answer(int status, std::string body = {}, std::string location = {}, std::string final_url = {}) {
  ProbeResult r;
  r.status = status;
  r.body = std::move(body);
  r.delay = 42;
  r.location = std::move(location);
  r.final_url = std::move(final_url);
  return r;
}
// Sets the failure word and nothing else, so status and delay keep their defaults. An item built
// from it shows as "timeout//0", with the word as its status and no delay.
ProbeResult Failure(std::string word) {
  ProbeResult r;
  r.failure = std::move(word);
  return r;
}

// Answers by URL; anything it was not told about fails.
class FakeProber final : public Prober {
 public:
  // Keyed by the whole URL, query included. A checker that changes one parameter or its order
  // misses its entry and gets the "failed" result instead.
  std::map<std::string, ProbeResult> answers;
  // Requests in the order they were made, kept so that a test can inspect method, headers, body
  // and stop condition afterwards.
  std::vector<ProbeRequest> asked;
  asio::awaitable<ProbeResult> Probe(ProbeRequest probe) override {
    // Recorded before the lookup, so a probe without a canned answer can still be inspected. The
    // tests of stop conditions rely on this.
    asked.push_back(probe);
    auto it = answers.find(probe.url);
    // Hands out a copy and leaves the map as it was, so the same URL can be asked again and gets
    // the same answer.
    co_return it == answers.end() ? Failure("failed") : it->second;
  }
};

// Runs one checker against a fresh prober, so no requests or answers carry over between cases. The
// prober is a local that the checker's coroutine uses, so the coroutine has to finish inside
// Await, before this function returns.
Item Check(std::string_view id, std::map<std::string, ProbeResult> answers, Settings settings = {}) {
  for (const auto& c : Checkers())
    if (c.id == id) {
      FakeProber p;
      p.answers = std::move(answers);
      return test::Await(c.check(p, settings));
    }
  // A misspelt id must not pass unnoticed. This records a failure without stopping the test, and
  // the caller goes on with a default item.
  ADD_FAILURE() << "no checker " << id;
  return {};
}

// Packs the three compared fields into one string. An empty region leaves two slashes in a row, as
// in "available//42".
std::string Show(const Item& i) { return i.status + "/" + i.region + "/" + std::to_string(i.delay); }

TEST(ServiceCheck, ParamsAndSelection) {
  // Text that is not a JSON document is taken as the proxy name, with surrounding blanks and the
  // newline trimmed. It brings no names, and an empty list selects all 17 checkers.
  auto bare = ParseParams("  Proxy A \n");
  EXPECT_EQ(bare.proxy_name, "Proxy A");
  EXPECT_EQ(Select(bare.names).size(), 17u);
  EXPECT_EQ(ParseParams("").proxy_name, "");
  // Zero falls back to the default of 8000 ms, 60000 is cut to the ceiling of 15000 ms, and 1200
  // lies within the range and passes unchanged.
  EXPECT_EQ(ParseParams(R"({"proxy-name":"P","timeout":0})").timeout, 8000ms);
  EXPECT_EQ(ParseParams(R"({"proxy-name":"P","timeout":60000})").timeout, 15000ms);
  EXPECT_EQ(ParseParams(R"({"proxy-name":"P","timeout":1200})").timeout, 1200ms);
  // A document of the wrong shape counts as a bare name.
  EXPECT_EQ(ParseParams(R"({"proxy-name":5})").proxy_name, R"({"proxy-name":5})");
  // Selection drops unknown names silently but keeps repeats: of the three names here "nope" goes
  // and both "netflix" entries stay.
  auto p = ParseParams(R"({"proxy-name":"P","names":["netflix","nope","netflix"]})");
  auto chosen = Select(p.names);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0]->id, "netflix");
  EXPECT_EQ(chosen[1]->id, "netflix");
  std::vector<std::string_view> ids;
  for (const auto& c : Checkers()) ids.push_back(c.id);
  // Pins the order as well as the set. The test of stop conditions further down indexes its
  // recorded requests by this order.
  EXPECT_EQ(ids, (std::vector<std::string_view>{"google", "github", "youtube", "chatgpt", "claude", "gemini",
                                                 "netflix", "disney-plus", "prime-video", "spotify", "tiktok",
                                                 "discord", "gosuslugi", "sberbank", "vk", "yandex", "kinopoisk"}));
}

TEST(ServiceCheck, AnswerForm) {
  // The fields are id, status, region and delay. The three items cover an empty region, a full
  // item, and an item with neither region nor delay.
  std::vector<Item> items{{"google", "available", "", 12}, {"claude", "unsupported-region", "RU", 30},
                          {"vk", "failed", "", 0}};
  // An empty region and a zero delay are left out of the object instead of being written as empty
  // values. The comparison is on text, so key order counts too.
  EXPECT_EQ(ToJSON(items), R"([{"id":"google","status":"available","delay":12},)"
                           R"({"id":"claude","status":"unsupported-region","region":"RU","delay":30},)"
                           R"({"id":"vk","status":"failed"}])");
  EXPECT_EQ(ToJSON({}), "[]");
}

TEST(ServiceCheck, CheckersReadTheirServicesAnswers) {
  // The URLs below are built from default settings, and Check also runs with defaults, so both
  // sides name the same hosts.
  const Settings s;
  auto https = [](const std::string& host, const std::string& path) { return "https://" + host + path; };
  // A lower-case country on a line of its own among others: the checker has to find the "loc" line
  // and return "US".
  std::string trace = "fl=1\nh=x\nloc=us\nts=1\n";
  // Blanks around the code and lower case are deliberate, as the expected region is the trimmed,
  // upper-case "DE".
  std::string premium = R"(<p id="country-code" class="x"> de </p> "browseId":"SPunlimited")";
  // Each case lists just the URLs that matter to it, and a checker asking for another one sees a
  // failed probe. The second chatgpt case uses this: the trace has no answer, so the region stays
  // empty while the status is still decided.
  struct Case {
    std::string id;
    std::map<std::string, ProbeResult> answers;
    std::string expect;  // status/region/delay
  } cases[] = {
      {"google", {{https(s.google, "/generate_204"), Answer(204)}}, "available//42"},
      {"github", {{https(s.github, "/"), Answer(451)}}, "restricted//42"},
      {"vk", {{https(s.vk, "/"), Answer(500)}}, "unavailable//42"},
      {"yandex", {{https(s.yandex, "/"), Failure("timeout")}}, "timeout//0"},
      {"youtube", {{https(s.youtube, "/premium?hl=en"), Answer(200, premium)}}, "available/DE/42"},
      {"youtube",
       {{https(s.youtube, "/premium?hl=en"), Answer(200, R"("GL":"ru" YouTube Premium is not available in your country)")}},
       "unsupported-region/RU/42"},
      {"claude", {{https(s.claude, "/cdn-cgi/trace"), Answer(200, trace)}}, "available/US/42"},
      {"claude", {{https(s.claude, "/cdn-cgi/trace"), Answer(200, "loc=usa1\n")}}, "failed//42"},
      {"claude", {{https(s.claude, "/cdn-cgi/trace"), Answer(200, "loc=RU")}}, "unsupported-region/RU/42"},
      {"gemini", {{https(s.gemini, "/"), Answer(200, R"(xx,2,1,200,"USA",1)")}}, "available/USA/42"},
      {"gemini", {{https(s.gemini, "/"), Answer(200, R"(xx,2,1,200,"RUS")")}}, "unsupported-region/RUS/42"},
      {"gemini", {{https(s.gemini, "/"), Answer(200, R"(xx,2,1,200,"U1A")")}}, "failed//42"},
      {"chatgpt",
       {{https(s.chatgpt_ios, "/"), Answer(403, "Request is not allowed. Please try again later.")},
        {https(s.chatgpt_web, "/cdn-cgi/trace"), Answer(200, "loc=JP\n")},
        {https(s.chatgpt_api, "/compliance/cookie_requirements"), Answer(200, "{}")}},
       "available/JP/42"},
      {"chatgpt",
       {{https(s.chatgpt_ios, "/"), Answer(403, "Request is not allowed. Please try again later.")},
        {https(s.chatgpt_api, "/compliance/cookie_requirements"), Answer(403, "unsupported_country")}},
       "unsupported-region//42"},
      {"chatgpt", {{https(s.chatgpt_ios, "/"), Failure("timeout")}}, "timeout//0"},
      // Without a speed-test token the titles decide.
      {"netflix",
       {{https(s.netflix, "/title/81280792"), Answer(404)}, {https(s.netflix, "/title/70143836"), Answer(404)}},
       "originals-only//42"},
      {"netflix",
       {{https(s.netflix, "/title/81280792"), Answer(301)},
        {https(s.netflix, "/title/70143836"), Answer(404)},
        {https(s.netflix, "/title/80018499"), Answer(301, "", "https://www.netflix.com/gb-en/title/80018499")}},
       "available/GB/42"},
      {"netflix",
       {{https(s.netflix, "/title/81280792"), Answer(200)}, {https(s.netflix, "/title/70143836"), Answer(403)}},
       "unsupported-region//42"},
      {"prime-video", {{https(s.prime_video, "/"), Answer(200, R"(a "currentTerritory":"fr" b)")}}, "available/FR/42"},
      {"prime-video", {{https(s.prime_video, "/"), Answer(200, "isServiceRestricted")}}, "unsupported-region//42"},
      {"spotify",
       {{https(s.spotify, "/api/content/v1/country-selector?platform=web&format=json"),
         Answer(200, "{}", "", "https://www.spotify.com/de-en/select")}},
       "available/DE/42"},
      {"spotify",
       {{https(s.spotify, "/api/content/v1/country-selector?platform=web&format=json"),
         Answer(200, R"({"countryCode":"se"} not available in your country)", "",
                "https://www.spotify.com/api/content/v1/country-selector")}},
       "unsupported-region/SE/42"},
      {"tiktok", {{https(s.tiktok, "/"), Answer(200, R"("webapp.app-context":{"a":1,"region":"br"})")}},
       "available/BR/42"},
      {"tiktok", {{https(s.tiktok, "/"), Answer(502)}}, "failed//42"},
      {"discord", {{https(s.discord, "/api/v9/auth/location-metadata"), Answer(200, R"({"country_code":"nl"})")}},
       "available/NL/42"},
      {"disney-plus", {{https(s.disney_api, "/devices"), Answer(403)}}, "blocked//42"},
      {"disney-plus",
       {{https(s.disney_api, "/devices"), Answer(200, R"({"assertion":"a+b/c"})")},
        {https(s.disney_api, "/token"), Answer(200, R"({"refresh_token":"rt"})")},
        {https(s.disney_api, "/graph/v1/device/graphql"),
         Answer(200, R"({"countryCode":"it","inSupportedLocation":false})")}},
       "coming-soon/IT/42"},
      {"disney-plus",
       {{https(s.disney_api, "/devices"), Answer(200, R"({"assertion":"a"})")},
        {https(s.disney_api, "/token"), Answer(200, "forbidden-location")}},
       "blocked//42"},
  };
  // A reply that arrives but cannot be read still carries its delay: "loc=usa1" gives
  // "failed//42", whereas a probe that timed out gives "timeout//0".
  for (const auto& c : cases) EXPECT_EQ(Show(Check(c.id, c.answers)), c.expect) << c.id;
}

TEST(ServiceCheck, ProbesCarryWhatTheServicesNeed) {
  Settings s;
  s.netflix_token = "tok";
  s.disney_client_key = "key";
  FakeProber p;
  // The token has to appear in the query exactly like this. The title pages have no answers here,
  // so "CA" can come from nothing but the speed-test reply.
  p.answers["https://api.fast.com/netflix/speedtest/v2?https=true&token=tok&urlCount=5"] =
      Answer(200, R"({"targets":[{"location":{"country":"ca"}}]})");
  for (const auto& c : Checkers())
    if (c.id == "netflix") EXPECT_EQ(Show(test::Await(c.check(p, s))), "available/CA/42");

  FakeProber d;
  // Blanks around the colon test the reading of the field, and the value holds characters that
  // need escaping in a form body. The token URL has no answer, so the checker stops after its
  // second request.
  d.answers["https://disney.api.edge.bamgrid.com/devices"] = Answer(200, R"({"assertion" : "a+b/c="})");
  for (const auto& c : Checkers())
    if (c.id == "disney-plus") test::Await(c.check(d, s));
  ASSERT_EQ(d.asked.size(), 2u);
  EXPECT_EQ(d.asked[0].method, "POST");
  // Checks the length of the device request's body, so an added or missing character shows up
  // here.
  EXPECT_EQ(d.asked[0].body->size(), 98u);
  EXPECT_EQ(d.asked[0].headers[0].value, "Bearer key");
  // In a form body a bare plus would be read as a space, so "a+b/c=" must travel as
  // "a%2Bb%2Fc%3D". The ampersands on both sides show that the value ends where it should.
  EXPECT_NE(d.asked[1].body->find("&subject_token=a%2Bb%2Fc%3D&"), std::string::npos) << *d.asked[1].body;

  // The early stops end reading at the marker, not at the limit.
  FakeProber g;
  // Nothing is canned for g, so these probes fail, but their requests are kept: gemini at index 0,
  // prime-video at 1 and tiktok at 2.
  for (const auto& c : Checkers())
    if (c.id == "gemini" || c.id == "prime-video" || c.id == "tiktok") test::Await(c.check(g, s));
  ASSERT_EQ(g.asked.size(), 3u);
  // Two letters of the country code are not enough to stop, while three are, even before the
  // closing quote has arrived.
  EXPECT_FALSE(g.asked[0].stop(R"(aa,2,1,200,"US)"));
  EXPECT_TRUE(g.asked[0].stop(R"(aa,2,1,200,"USA)"));
  EXPECT_TRUE(g.asked[1].stop(R"(x "currentTerritory":"DE")"));
  EXPECT_FALSE(g.asked[1].stop("x"));
  // The blank after the colon differs from the tiktok page in the table above, and the stop
  // condition has to accept it as well.
  EXPECT_TRUE(g.asked[2].stop(R"("webapp.app-context": {"region":"US"})"));
  // 2 MiB, that is 2 * 1024 * 1024, bounds the read when the marker does not turn up.
  EXPECT_EQ(g.asked[0].body_limit, 2097152u);
}

TEST(ServiceCheck, RunsShareFourSlotsWithinTheRunsDeadline) {
  // Without a dial function the run still returns an item for each chosen service, marked failed
  // and without a delay.
  auto none = test::Await(servicecheck::Run(ParseParams(R"({"proxy-name":"P","names":["google","vk"]})"), nullptr));
  EXPECT_EQ(ToJSON(none), R"([{"id":"google","status":"failed"},{"id":"vk","status":"failed"}])");

  // A dial that answers too late: every probe runs into its one-second
  // limit, five checkers take two rounds of the four slots.
  http::DialFunc hang = [](std::string, std::uint16_t) -> asio::awaitable<Result<net::StreamPtr>> {
    // Four seconds is well past the one-second probe limit, so it must be that limit that ends the
    // probe, not this error.
    asio::steady_timer t(co_await asio::this_coro::executor, 4s);
    co_await t.async_wait(asio::use_awaitable);
    co_return Error::New("late");
  };
  auto params = ParseParams(R"({"proxy-name":"P","timeout":1000,)"
                            R"("names":["google","github","vk","yandex","kinopoisk"]})");
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  // The coroutine reaches start, took and the rest through the lambda object, which is a
  // temporary. It lives until the end of this statement, so the coroutine must finish inside
  // Await.
  auto items = test::Await([&]() -> asio::awaitable<std::vector<Item>> {
    auto items = co_await servicecheck::Run(params, hang);
    // Taken inside the coroutine, so any work Await does after the run has ended is not counted.
    took = std::chrono::steady_clock::now() - start;
    co_return items;
  }());
  ASSERT_EQ(items.size(), 5u);
  for (const auto& i : items) EXPECT_EQ(i.status, "timeout") << i.id;
  // Results stay in the order of the requested names, so the fifth name sits at index 4 although
  // it had to wait for a slot.
  EXPECT_EQ(items[4].id, "kinopoisk");
  // Two rounds of one second less some slack. If all five ran at once, the run would end after
  // about one second and fail here.
  EXPECT_GE(took, 1900ms);
  // Two rounds that waited out the four-second dial would take 8 seconds, so this catches a probe
  // limit that does not cut the dial short.
  EXPECT_LT(took, 8000ms);
}

}  // namespace
}  // namespace vornik::servicecheck
