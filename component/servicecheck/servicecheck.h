// Whether popular services are reachable through the current setup, and in
// which country each believes the user to be. Every checker sends one or a
// few HTTPS probes through a dial function the caller supplies (a proxy, or
// the tunnel's rules) and reduces the answers to a status word, a region and
// a delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/stream.h"
#include "component/http/http.h"

namespace vornik::servicecheck {

struct Params {
  std::string proxy_name;
  std::vector<std::string> names;  // checker ids in order; empty: all
  std::chrono::milliseconds timeout{8000};  // one probe
};
// A JSON document, or a bare proxy name; the time-out clamped to 1..15000 ms.
Params ParseParams(std::string_view data);

struct Item {
  std::string id;
  std::string status;
  std::string region;      // left out when empty
  std::int64_t delay = 0;  // ms; left out when 0
};
std::string ToJSON(std::span<const Item> items);

// ---- Probes ----

struct ProbeRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body{};
  http::Headers headers{};
  std::size_t body_limit = 0;  // 0: 16384
  bool skip_cert_verify = false;
  bool no_redirect = false;
  // Asked after each piece read, with everything read so far: true stops.
  std::function<bool(std::string_view body)> stop{};
};

struct ProbeResult {
  int status = 0;  // 0: no response
  std::string body;
  std::int64_t delay = 0;  // ms from sending to the response headers
  std::string failure;     // "", "failed" or "timeout"
  std::string final_url;
  std::string location;

  bool Failed() const { return !failure.empty(); }
  // The body in lower case, made on first use.
  const std::string& Lower() const;
  bool Contains(std::initializer_list<std::string_view> markers) const;

 private:
  mutable std::optional<std::string> lower_;
};

class Prober {
 public:
  virtual ~Prober() = default;
  virtual boost::asio::awaitable<ProbeResult> Probe(ProbeRequest probe) = 0;
};

// Every probe a fresh HTTP/1.1 connection through dial, limited to limit and
// to the checker's deadline, following up to 4 redirects.
std::unique_ptr<Prober> NewHttpProber(http::DialFunc dial, std::chrono::milliseconds limit, net::Deadline deadline);

// ---- Checkers ----

// Where the checkers send their probes. The defaults are the services' own
// hosts; the two credentials are build settings (empty unless set).
struct Settings {
  std::string google = "www.google.com";
  std::string github = "github.com";
  std::string youtube = "www.youtube.com";
  std::string chatgpt_ios = "ios.chat.openai.com";
  std::string chatgpt_web = "chatgpt.com";
  std::string chatgpt_api = "api.openai.com";
  std::string claude = "claude.ai";
  std::string gemini = "gemini.google.com";
  std::string netflix_speedtest = "api.fast.com";
  std::string netflix = "www.netflix.com";
  std::string disney_api = "disney.api.edge.bamgrid.com";
  std::string prime_video = "www.primevideo.com";
  std::string spotify = "www.spotify.com";
  std::string tiktok = "www.tiktok.com";
  std::string discord = "discord.com";
  std::string gosuslugi = "www.gosuslugi.ru";
  std::string sberbank = "online.sberbank.ru";
  std::string vk = "vk.com";
  std::string yandex = "ya.ru";
  std::string kinopoisk = "www.kinopoisk.ru";
  // Without a token the speed-test step is skipped: a refused token would
  // read as "blocked".
  std::string netflix_token;
  std::string disney_client_key;
};
const Settings& DefaultSettings();

using CheckFunc = boost::asio::awaitable<Item> (*)(Prober&, const Settings&);
struct Checker {
  std::string_view id;
  CheckFunc check;
};
std::span<const Checker> Checkers();

// The checkers named, in order (unknown ids skipped, repeats kept); all
// when names is empty.
std::vector<const Checker*> Select(std::span<const std::string> names);

// ---- Runs ----

// Runs the checkers through dial, at most 4 at once in the whole process.
// A null dial answers every checker "failed" at once.
boost::asio::awaitable<std::vector<Item>> Run(const Params& params, http::DialFunc dial,
                                              const Settings& settings = DefaultSettings());

}  // namespace vornik::servicecheck
