// The live streams: traffic, memory, connections and the log, each over
// chunked HTTP or, when asked, as WebSocket text frames.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "common/json.h"
#include "hub/route/exchange.h"
#include "log/log.h"
#include "tunnel/statistic/statistic.h"

namespace vornik::route {
namespace {

using namespace std::chrono_literals;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// The key is hashed as the client sent it, still in base64. The 20-byte digest encodes to 28
// characters, and EVP_EncodeBlock adds a NUL that n leaves out, so 29 of the 32 bytes are used.
std::string AcceptKey(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[32];
  int n = EVP_EncodeBlock(out, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(out), n);
}

bool ContainsUpgrade(std::string_view v) {
  // Adding 7 to i, rather than subtracting it from the size, keeps a text shorter than seven
  // characters from wrapping the unsigned bound.
  for (std::size_t i = 0; i + 7 <= v.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < 7 && same; ++j) same = std::tolower(static_cast<unsigned char>(v[i + j])) == "upgrade"[j];
    if (same) return true;
  }
  return false;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One stream's way out: records as WebSocket frames or HTTP chunks, through
// one buffer kept for the stream's life.
class Out {
 public:
  explicit Out(Exchange& x) : x_(x), ws_(x.WantsWebSocket()) {}

  // The handshake or the streaming answer's head; false when the stream
  // must not go on (refusal answered, or the client gone).
  asio::awaitable<bool> Begin() {
    x_.keep_alive = false;  // the connection belongs to the stream now
    if (ws_) co_return co_await Handshake();
    // The version is HTTP/1.1, which chunked coding needs. Only the head goes through the
    // serializer; Write frames the chunks by hand.
    bhttp::response<bhttp::empty_body> res(Status::ok, 11);
    res.set(bhttp::field::content_type, "application/json");
    if (!x_.allow_origin.empty()) res.set(bhttp::field::access_control_allow_origin, x_.allow_origin);
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr(res);
    x_.session.stream.expires_after(30s);
    auto [ec, n] = co_await bhttp::async_write_header(x_.session.stream, sr, kTok);
    co_return !ec;
  }

  // Writes one record; false once the client is gone.
  asio::awaitable<bool> Write(std::string_view record) {
    buf_.clear();
    if (ws_) {
      // 0x81 marks a final text frame, so one record is one whole message. The length byte that
      // follows keeps its top bit clear because a server does not mask its frames.
      buf_.push_back(static_cast<char>(0x81));
      std::uint64_t n = record.size();
      if (n <= 125) {
        buf_.push_back(static_cast<char>(n));
      } else if (n <= 65535) {
        buf_.push_back(126);
        // Lengths go out with the high byte first: a record of 300 bytes gives 126, 0x01, 0x2C.
        for (int shift = 8; shift >= 0; shift -= 8) buf_.push_back(static_cast<char>(n >> shift));
      } else {
        buf_.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) buf_.push_back(static_cast<char>(n >> shift));
      }
      buf_.append(record);
    } else {
      // Each record is one JSON text and a line feed, in a chunk of its own.
      char size[20];
      // The size is hexadecimal and counts the line feed but not the closing CRLF: the record {}
      // goes out as 3, CRLF, {}, line feed, CRLF.
      int len = std::snprintf(size, sizeof size, "%zx\r\n", record.size() + 1);
      buf_.append(size, len);
      buf_.append(record);
      buf_.append("\n\r\n");
    }
    if (x_.session.closed) co_return false;
    // The deadline is renewed for each record, so a client that stops reading makes the write fail
    // instead of holding the stream for good.
    x_.session.stream.expires_after(30s);
    auto [ec, n] = co_await asio::async_write(x_.session.stream, asio::buffer(buf_), kTok);
    co_return !ec;
  }

  // Sleeps on the session's timer; false once the session is closed.
  asio::awaitable<bool> Sleep(std::chrono::milliseconds d) {
    x_.session.wake.expires_after(d);
    // The wait's error is ignored on purpose: cancelling the timer just ends the sleep early, and
    // the result is still true while the session is open. Logs relies on this to be woken.
    co_await x_.session.wake.async_wait(kTok);
    co_return !x_.session.closed;
  }

 private:
  // The result is false even when the answer was written, so Handshake can return it directly and
  // the caller of Begin stops.
  asio::awaitable<bool> Refuse(Status status, std::string_view text, bool version_header = false) {
    bhttp::response<bhttp::string_body> res(status, 11);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    if (version_header) res.set(bhttp::field::sec_websocket_version, "13");
    res.body() = std::string(text);
    res.keep_alive(false);
    res.prepare_payload();
    x_.session.stream.expires_after(30s);
    co_await bhttp::async_write(x_.session.stream, res, kTok);
    co_return false;
  }

  asio::awaitable<bool> Handshake() {
    const Request& r = x_.req;
    if (r.method() != bhttp::verb::get) co_return co_await Refuse(Status::method_not_allowed, "handshake error: bad HTTP request method");
    if (r.version() < 11) co_return co_await Refuse(Status::http_version_not_supported, "handshake error: bad HTTP protocol version");
    if (r[bhttp::field::host].empty()) co_return co_await Refuse(Status::bad_request, "handshake error: bad Host header");
    if (!EqualFold(r[bhttp::field::upgrade], "websocket"))
      co_return co_await Refuse(Status::bad_request, "handshake error: bad Upgrade header");
    std::string_view conn = r[bhttp::field::connection];
    if (conn != "Upgrade" && !ContainsUpgrade(conn))
      co_return co_await Refuse(Status::bad_request, "handshake error: bad Connection header");
    std::string_view key = r[bhttp::field::sec_websocket_key];
    // 16 bytes in base64 take 24 characters; only the length is checked here, not the alphabet.
    if (key.size() != 24) co_return co_await Refuse(Status::bad_request, "handshake error: bad Sec-WebSocket-Key header");
    std::string_view version = r[bhttp::field::sec_websocket_version];
    // A missing version is a plain bad request, while a different one, such as 8, gets 426 and a
    // header naming 13 as the version to use.
    if (version != "13")
      co_return co_await Refuse(version.empty() ? Status::bad_request : Status::upgrade_required,
                                "handshake error: bad Sec-WebSocket-Version header", !version.empty());
    buf_ = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    buf_ += AcceptKey(key);
    buf_ += "\r\n\r\n";
    x_.session.stream.expires_after(30s);
    auto [ec, n] = co_await asio::async_write(x_.session.stream, asio::buffer(buf_), kTok);
    co_return !ec;
  }

  Exchange& x_;
  bool ws_;
  std::string buf_;
};

asio::awaitable<void> Traffic(Exchange& x) {
  Out out(x);
  if (!co_await out.Begin()) co_return;
  auto& m = statistic::Manager::Default();
  // Sleeping comes first, so the first record goes out a second after the head.
  while (co_await out.Sleep(1s)) {
    auto [up, down] = m.Now();
    auto [up_total, down_total] = m.Total();
    if (!co_await out.Write(Sprintf(R"({"up":%d,"down":%d,"upTotal":%d,"downTotal":%d})", up, down, up_total,
                                    down_total)))
      break;
  }
}

asio::awaitable<void> Memory(Exchange& x) {
  Out out(x);
  if (!co_await out.Begin()) co_return;
  bool first = true;
  while (co_await out.Sleep(1s)) {
    // The first record reports 0 without asking the manager; real figures start with the second.
    std::uint64_t inuse = first ? 0 : statistic::Manager::Default().Memory();
    first = false;
    if (!co_await out.Write(Sprintf(R"({"inuse":%d,"oslimit":0})", inuse))) break;
  }
}

std::string ConnectionsSnapshot() {
  auto& m = statistic::Manager::Default();
  m.Memory();
  return m.Snapshot().Json();
}

asio::awaitable<void> Connections(Exchange& x) {
  if (!x.WantsWebSocket()) {
    co_await x.Json(Status::ok, ConnectionsSnapshot());
    co_return;
  }
  std::int64_t interval = 1000;
  // The interval is in milliseconds and is checked before Begin, because an error answer can no
  // longer be sent once the handshake is out.
  if (x.HasQuery("interval")) {
    std::string text = x.Query("interval");
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // Text left over after the digits is refused, so 250 passes and 250ms does not. The empty text
    // needs its own test, since there the end pointer also stands on the NUL.
    if (text.empty() || *end != '\0' || errno == ERANGE) {
      co_await x.Fail(Status::bad_request, kBodyInvalid);
      co_return;
    }
    interval = v;
  }
  // A zero or negative interval would be a busy loop over every connection.
  interval = std::clamp<std::int64_t>(interval, 100, 24LL * 3600 * 1000);
  Out out(x);
  if (!co_await out.Begin()) co_return;
  // Unlike the traffic stream, this one writes before it sleeps, so the client has a snapshot at
  // once.
  do {
    if (!co_await out.Write(ConnectionsSnapshot())) break;
  } while (co_await out.Sleep(std::chrono::milliseconds(interval)));
}

std::string LocalClock() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &tm);
  return text;
}

asio::awaitable<void> Logs(Exchange& x) {
  std::string level_text = x.HasQuery("level") ? x.Query("level") : "info";
  auto level = log::ParseLevel(level_text);
  if (!level) {
    co_await x.Fail(Status::bad_request, kBodyInvalid);
    co_return;
  }
  bool structured = x.Query("format") == "structured";
  Out out(x);
  if (!co_await out.Begin()) co_return;
  // Subscribing waits until Begin has succeeded, so a refused stream takes no subscription.
  auto sub = log::Subscribe(*level);
  // The coroutine has several exits, among them a failed write in the middle of the queue; the
  // destructor unsubscribes on each of them.
  struct Leave {
    std::shared_ptr<log::Subscription> sub;
    ~Leave() { log::Unsubscribe(sub); }
  } leave{sub};
  // Publishers only nudge the stream's strand; they never wait for it.
  sub->OnReady([ex = x.session.stream.get_executor(), weak = std::weak_ptr(x.session.shared_from_this())] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->wake.cancel();
    });
  });
  std::string record;
  for (;;) {
    // The queue is emptied before each sleep. A nudge that arrives during a suspended Write finds
    // no sleep to cancel, but the next TryNext picks up its event. One that arrives after the last
    // TryNext waits for the strand until the sleep has begun, and then cuts it short.
    while (auto event = sub->TryNext()) {
      if (event->level < *level) continue;
      record.clear();
      json::Writer w(record);
      if (structured) {
        std::string_view name = log::LevelText(event->level);
        // The time is taken when the record is built, so an event that waited in the queue shows
        // the later time.
        w.BeginObject().Key("time").String(LocalClock());
        w.Key("level").String(name == "warning" ? "warn" : name);
        w.Key("message").String(event->payload).Key("fields").BeginArray().EndArray().EndObject();
      } else {
        w.BeginObject().Key("type").String(log::LevelText(event->level)).Key("payload").String(event->payload).EndObject();
      }
      if (!co_await out.Write(record)) co_return;
    }
    // Tested only after the queue is drained, so events queued before the end are still sent.
    if (sub->Finished()) co_return;
    // Long enough to be idle, short enough to notice a closed session.
    if (!co_await out.Sleep(30s)) co_return;
  }
}

}  // namespace

// True means that the path was one of the streams and has been dealt with, even if the answer was
// a refusal; false leaves the request to the caller.
asio::awaitable<bool> ServeStreams(Exchange& x) {
  if (x.req.method() == bhttp::verb::get) {
    if (x.path == "/traffic") co_await Traffic(x);
    else if (x.path == "/memory") co_await Memory(x);
    else if (x.path == "/logs") co_await Logs(x);
    else if (x.path == "/connections") co_await Connections(x);
    else co_return false;
    co_return true;
  }
  co_return false;
}

}  // namespace vornik::route
