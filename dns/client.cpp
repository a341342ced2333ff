/*
 * Sends DNS queries to upstream servers over UDP, TCP, TLS or HTTPS and can race several servers
 * for one answer. NewClient picks the client class by ns.Net, and Wrap puts the subnet and
 * type-filter clients around it, so a query passes the wrappers first and then a transport. The
 * transports send under an id of their own and put the caller's id back on the answer.
 * BatchExchange runs each client in its own coroutine and returns the first usable reply. Kept
 * connections and server lists sit behind mutexes, none of which is held across a co_await.
 */
#include "dns/client.h"

#include <deque>
#include <memory>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include "common/runtime.h"
#include "component/http/http.h"
#include "component/http/tls_stream.h"
#include "dns/internal.h"
#include "log/log.h"
#include "transport/h2/h2.h"
#include "tunnel/tunnel.h"

namespace vornik::dns {

using namespace asio::experimental::awaitable_operators;

const Error ErrTimeout = Error::New("i/o timeout");

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so the code after an
// await has to test them itself.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr auto kExchangeTimeout = std::chrono::seconds(5);

// Caps the caller's deadline at five seconds from now: with 30 seconds left it becomes 5, with 2
// left it stays 2.
net::Deadline Earlier(net::Deadline a) { return std::min(a, net::Clock::now() + kExchangeTimeout); }

std::uint16_t RandomId() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<std::uint16_t>(rng());
}

// A timeout and a cancelled operation both become ErrTimeout, so callers see one error for a
// passed deadline however it surfaced. Other codes keep their message, with what in front.
Error IoError(const net::error_code& ec, std::string_view what) {
  if (ec == asio::error::timed_out || ec == asio::error::operation_aborted) return ErrTimeout;
  return Error::FromCode(ec, std::string(what) + ": " + ec.message());
}

// Questions must match in number, order, type and class. Names are compared without regard to
// letter case, as DNS treats them, so Example.COM equals example.com.
bool SameQuestion(const Msg& a, const Msg& b) {
  if (a.question.size() != b.question.size()) return false;
  for (std::size_t i = 0; i < a.question.size(); ++i) {
    const auto& x = a.question[i];
    const auto& y = b.question[i];
    if (x.qtype != y.qtype || x.qclass != y.qclass || x.name.size() != y.name.size()) return false;
    for (std::size_t k = 0; k < x.name.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(x.name[k])) != std::tolower(static_cast<unsigned char>(y.name[k])))
        return false;
  }
  return true;
}

// The query as sent: own id, EDNS0 with room for 4096-byte answers.
Result<std::string> WireQuery(const Msg& query, std::uint16_t id, bool length_prefix) {
  // Works on a copy, because the caller's query must keep its own id for the answer to be given
  // back under it.
  Msg q = query;
  q.id = id;
  // In an OPT record the class field carries the payload size the sender accepts, hence 4096
  // there. A query that already has an OPT, such as one from ECSClient, keeps it as it is.
  if (!q.Opt()) q.extra.push_back(RR{".", TypeOPT, 4096, 0, {}});
  std::string wire;
  // Pack appends, so the two length bytes are reserved up front and filled in once the size is
  // known. A 300-byte message gets 0x01 0x2C.
  if (length_prefix) wire.append(2, '\0');
  if (auto err = Pack(q, wire)) return err;
  if (length_prefix) {
    std::size_t n = wire.size() - 2;
    if (n > 0xFFFF) return Errorf("DNS message is too large: %d > %d", n, 0xFFFF);
    wire[0] = static_cast<char>(n >> 8);
    wire[1] = static_cast<char>(n);
  }
  return wire;
}

// Races op against the deadline; the operator cancels the loser and waits for it to end, so op has
// to react to cancellation. An op that finishes with an error still counts as finishing first,
// since it returns a Result instead of throwing. Only when the timer wins does the caller get
// ErrTimeout.
template <class T>
asio::awaitable<Result<T>> Bounded(asio::awaitable<Result<T>> op, net::Deadline deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  auto r = co_await (std::move(op) || timer.async_wait(kTok));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return ErrTimeout;
}

// Room for the largest datagram, reused: a fresh, zeroed 64 KiB per query
// (and the heap trimming behind its release) was most of a miss's cost.
class DatagramBuffer {
 public:
  static constexpr std::size_t kSize = 65535;
  DatagramBuffer() {
    if (!Free().empty()) {
      buf_ = std::move(Free().back());
      Free().pop_back();
    } else {
      // The bytes are left unset here, and a reused buffer still holds old data, so only the part
      // a read has reported may be looked at.
      buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kSize);
    }
  }
  // At 16 kept buffers, about 1 MiB for the thread, a further one is simply freed.
  ~DatagramBuffer() {
    // A coroutine may end on another thread than it began: each keeps a few.
    if (Free().size() < 16) Free().push_back(std::move(buf_));
  }
  DatagramBuffer(const DatagramBuffer&) = delete;
  DatagramBuffer& operator=(const DatagramBuffer&) = delete;
  std::uint8_t* data() { return buf_.get(); }

 private:
  // Per thread, so no lock is needed. The reference must not be kept across a co_await, since the
  // coroutine may resume on another thread.
  static std::vector<std::unique_ptr<std::uint8_t[]>>& Free() {
    thread_local std::vector<std::unique_ptr<std::uint8_t[]>> free;
    return free;
  }
  std::unique_ptr<std::uint8_t[]> buf_;
};

// Datagrams until one answers this query; stray and garbled ones are dropped.
asio::awaitable<Result<Msg>> ExchangeDatagram(net::Stream& s, const Msg& query, std::uint16_t id,
                                               net::Deadline deadline) {
  auto wire = WireQuery(query, id, false);
  if (!wire) co_return wire.error();
  // One deadline covers the write and every read after it, so a run of stray datagrams cannot
  // stretch the wait.
  s.SetDeadline(deadline);
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(*wire), kTok);
  if (ec) co_return IoError(ec, "write");
  DatagramBuffer buf;
  for (;;) {
    auto [rec, got] = co_await s.async_read_some(asio::buffer(buf.data(), DatagramBuffer::kSize), kTok);
    if (rec) co_return IoError(rec, "read");
    auto answer = Unpack(std::span<const std::uint8_t>(buf.data(), got));
    // The response flag is tested as well, so an echo of the query itself, with the right id and
    // question, is not taken for its answer.
    if (!answer || answer->id != id || !answer->response || !SameQuestion(*answer, query)) continue;
    answer->id = query.id;
    co_return std::move(*answer);
  }
}

asio::awaitable<Result<Msg>> ExchangeStream(net::Stream& s, const Msg& query, std::uint16_t id,
                                             net::Deadline deadline) {
  // One length-prefixed message each way. Unlike with datagrams, an unexpected reply is an error
  // rather than something to skip, and after any error the caller must close the stream, because
  // its position between messages is no longer known.
  auto wire = WireQuery(query, id, true);
  if (!wire) co_return wire.error();
  s.SetDeadline(deadline);
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(*wire), kTok);
  if (ec) co_return IoError(ec, "write");
  std::uint8_t len[2];
  auto [lec, ln] = co_await asio::async_read(s, asio::buffer(len), kTok);
  if (lec) co_return IoError(lec, "read");
  // Big-endian: 0x01 0x2C is 256 + 44 = 300 bytes. Two length bytes also limit the buffer below to
  // 65535.
  std::size_t size = std::size_t(len[0]) << 8 | len[1];
  if (size == 0) co_return Error::New("received empty response");
  std::vector<std::uint8_t> buf(size);
  auto [bec, bn] = co_await asio::async_read(s, asio::buffer(buf), kTok);
  if (bec) co_return IoError(bec, "read");
  auto answer = Unpack(std::span<const std::uint8_t>(buf));
  if (!answer) co_return answer.error();
  if (answer->id != id) co_return Error::New("dns: id mismatch");
  answer->id = query.id;
  // Lifts this query's deadline, because TLSClient may keep the stream in its pool, where an old
  // deadline would still apply to it.
  s.SetDeadline(net::kNoDeadline);
  co_return std::move(*answer);
}

// ---- plain UDP and TCP ----

class PlainClient final : public Client {
 public:
  PlainClient(bool tcp, std::string addr, dialer::NetDialerPtr d)
      : tcp_(tcp), addr_(std::move(addr)), dialer_(std::move(d)) {}
  asio::awaitable<Result<Msg>> Exchange(const Msg& query, net::Deadline deadline) override {
    deadline = Earlier(deadline);
    auto answer = co_await Once(tcp_, query, deadline);
    // The TCP retry runs under the deadline already set, not a new one. If it fails, the truncated
    // answer is returned after all, still marked as truncated.
    if (!tcp_ && answer && answer->truncated) {
      std::string_view host, port;
      SplitHostPort(addr_, host, port);
      log::Debugln("[DNS] Truncated reply from %s:%s for %s over UDP, retrying over TCP", host, port,
                   query.question.empty() ? std::string() : QuestionText(query.question[0]));
      auto again = co_await Once(true, query, deadline);
      if (again) co_return again;
      co_return answer;
    }
    co_return answer;
  }
  std::string Address() const override { return std::string(tcp_ ? "tcp" : "udp") + "://" + addr_; }

 private:
  // Dials for each exchange and closes on success and failure alike, so PlainClient keeps no
  // connection and needs no mutex. Bounded limits the dial; from then on the stream's own deadline
  // does.
  asio::awaitable<Result<Msg>> Once(bool tcp, const Msg& query, net::Deadline deadline) {
    auto conn = co_await Bounded(dialer_->DialContext(tcp ? "tcp" : "udp", addr_), deadline);
    if (!conn) co_return conn.error();
    net::StreamPtr s = std::move(conn).value();
    auto answer = tcp ? co_await ExchangeStream(*s, query, RandomId(), deadline)
                      : co_await ExchangeDatagram(*s, query, RandomId(), deadline);
    s->Close();
    co_return answer;
  }
  bool tcp_;
  std::string addr_;
  dialer::NetDialerPtr dialer_;
};

// ---- DNS over TLS ----

class TLSClient final : public Client, public std::enable_shared_from_this<TLSClient> {
 public:
  TLSClient(const NameServer& ns, dialer::NetDialerPtr d) : addr_(ns.Addr), dialer_(std::move(d)) {
    std::string_view host, port;
    SplitHostPort(addr_, host, port);
    host_ = std::string(host);
    reuse_ = ns.Param("disable-reuse") != "true";
    options_.server_name = host_;
    options_.skip_cert_verify = ns.Param("skip-cert-verify") == "true";
    options_.verify_name = ns.Param("name-cert-verify");
  }
  ~TLSClient() override { ResetConnection(); }

  asio::awaitable<Result<Msg>> Exchange(const Msg& query, net::Deadline deadline) override {
    deadline = Earlier(deadline);
    // Each pass takes a pooled stream or dials one. A pooled stream may have been closed by the
    // server while idle, so its failure leads to another pass, while the failure of a dialed one
    // is final. With two stale streams in the pool, the third pass dials.
    for (;;) {
      // Ends the loop in time even if other queries keep putting streams into the pool.
      if (net::Clock::now() >= deadline) co_return ErrTimeout;
      net::StreamPtr s;
      bool pooled = false;
      {
        std::lock_guard lock(mu_);
        if (!pool_.empty()) {
          // Taken from the back, where the most recently used stream is, as that one is the least
          // likely to have been closed for idleness.
          s = std::move(pool_.back());
          pool_.pop_back();
          pooled = true;
        }
      }
      if (!s) {
        auto dialed = co_await Bounded(Dial(), deadline);
        if (!dialed) co_return dialed.error();
        s = std::move(dialed).value();
      }
      auto answer = co_await ExchangeStream(*s, query, RandomId(), deadline);
      if (!answer) {
        s->Close();
        if (pooled) continue;
        co_return answer.error();
      }
      if (!reuse_) {
        s->Close();
      } else {
        // Moved out here so that Close runs after the lock is released and does not hold up other
        // queries.
        net::StreamPtr evicted;
        {
          std::lock_guard lock(mu_);
          // The pool holds at most eight. When eight are there, the one at the front, returned
          // longest ago, makes room.
          if (pool_.size() > 7) {
            evicted = std::move(pool_.front());
            pool_.pop_front();
          }
          pool_.push_back(std::move(s));
        }
        if (evicted) evicted->Close();
      }
      co_return answer;
    }
  }
  std::string Address() const override { return "tls://" + addr_; }
  void ResetConnection() override {
    // The pool is emptied under the lock and closed outside it. A stream that is busy with a query
    // is not in the pool, so it is not closed here and may be pooled again afterwards.
    std::deque<net::StreamPtr> old;
    {
      std::lock_guard lock(mu_);
      old.swap(pool_);
    }
    for (auto& s : old) s->Close();
  }
  std::size_t Pooled() {
    std::lock_guard lock(mu_);
    return pool_.size();
  }

 private:
  asio::awaitable<Result<net::StreamPtr>> Dial() {
    // Built before dialing, so bad TLS settings fail without a connection being opened.
    auto tls = ca::GetTLSConfig(options_);
    if (!tls) co_return tls.error();
    auto conn = co_await dialer_->DialContext("tcp", addr_);
    if (!conn) co_return conn.error();
    auto secured = co_await http::TlsClient(*conn, *tls, host_);
    // After a failed handshake nobody else holds the raw connection to close it.
    if (!secured) (*conn)->Close();
    co_return secured;
  }
  std::string addr_;
  std::string host_;
  bool reuse_ = true;
  ca::ClientOptions options_;
  dialer::NetDialerPtr dialer_;
  std::mutex mu_;
  std::deque<net::StreamPtr> pool_;
};

// ---- DNS over HTTPS ----

std::string Base64URL(std::string_view in) {
  // The URL alphabet of Base64, which ends in '-' and '_', so the result can go into a query
  // string without escaping. No '=' padding is written, as DNS over HTTPS requires.
  static const char* const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Three bytes make 24 bits, cut into four groups of six from the top.
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = std::uint8_t(in[i]) << 16 | std::uint8_t(in[i + 1]) << 8 | std::uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(abc[(v >> s) & 63]);
  }
  // The tail: one leftover byte gives two characters and two give three, with zero bits filling
  // the last. Four bytes of input thus become 4 + 2 = 6 characters.
  if (i + 1 == in.size()) {
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    for (int s : {18, 12}) out.push_back(abc[(v >> s) & 63]);
  } else if (i + 2 == in.size()) {
    std::uint32_t v = std::uint8_t(in[i]) << 16 | std::uint8_t(in[i + 1]) << 8;
    for (int s : {18, 12, 6}) out.push_back(abc[(v >> s) & 63]);
  }
  return out;
}

// One HTTP/2 session per server carries every query at once; a server that
// picks HTTP/1.1 is asked through the HTTP/1.1 client instead, from then on.
class HTTPSClient final : public Client, public std::enable_shared_from_this<HTTPSClient> {
 public:
  HTTPSClient(const NameServer& ns, dialer::NetDialerPtr d) : url_(ns.Addr), dialer_(std::move(d)) {
    h3_only_ = ns.Param("h3") == "true";
    tls_.skip_cert_verify = ns.Param("skip-cert-verify") == "true";
    tls_.verify_name = ns.Param("name-cert-verify");
    // shown_ is the address for logs and errors, without user name and password; requests are
    // built from url_, which keeps them.
    if (auto u = boost::urls::parse_uri(url_)) {
      boost::urls::url shown = *u;
      shown.remove_userinfo();
      shown_ = std::string(shown.buffer());
      // Plain http has no ALPN to offer HTTP/2 with.
      if (u->scheme() == "http") h1_ = true;
    } else {
      shown_ = url_;
    }
  }
  ~HTTPSClient() override { ResetConnection(); }

  asio::awaitable<Result<Msg>> Exchange(const Msg& query, net::Deadline deadline) override {
    // HTTP/3 needs QUIC, which the kernel does not have yet.
    if (h3_only_) co_return Errorf("[%s] DNS over HTTP/3 is not supported", shown_);
    deadline = Earlier(deadline);
    // Sent with id 0, so equal questions give equal URLs and HTTP caches can serve them. The reply
    // must then carry 0 too, and the caller's id is put back at the end.
    Msg q = query;
    q.id = 0;
    std::string wire;
    if (auto err = Pack(q, wire)) co_return Errorf("packing message: %w", err);
    auto u = boost::urls::parse_uri(url_);
    if (!u) co_return Errorf("creating http request to %s: %s", shown_, u.error().message());
    boost::urls::url url = *u;
    // Replaces whatever query string the configured address had.
    url.set_encoded_query("dns=" + Base64URL(wire));

    Result<Reply> reply;
    // Another pass follows when the server turned out to speak HTTP/1.1, or when a kept session
    // failed on the first pass. No branch continues from attempt 2, so there are three passes at
    // most.
    for (int attempt = 0;; ++attempt) {
      bool h1;
      {
        // Read anew on each pass, because a dial that ended in between may have set it.
        std::lock_guard lock(mu_);
        h1 = h1_;
      }
      if (h1) {
        reply = co_await OverHTTP1(url, deadline);
        break;
      }
      auto session = co_await GetSession(deadline);
      if (!session) co_return Errorf("requesting %s: %w", shown_, session.error());
      // Normally h1_ is set by now and the next pass goes through OverHTTP1. A ResetConnection in
      // between clears it again for an https address, and then the server is asked once more.
      if (!session->session) {
        // The server picked HTTP/1.1: from now on through that client.
        if (attempt < 2) continue;
        co_return Errorf("requesting %s: %s", shown_, "the connection was reset meanwhile");
      }
      reply = co_await OverHTTP2(*session->session, url, deadline);
      if (reply) break;
      // A kept session the server has since ended: once more on a new one.
      // Either way a session that failed a request is not used again.
      Forget(session->session);
      if (!session->fresh && attempt == 0 && net::Clock::now() < deadline) {
        log::Debugln("re-creating the http client due to %s", reply.error().Message());
        continue;
      }
      break;
    }
    if (!reply) co_return Errorf("requesting %s: %w", shown_, reply.error());
    if (reply->status != 200) co_return Errorf("expected status %d, got %d from %s", 200, reply->status, shown_);
    // Compares only the 23 characters of the media type, so parameters after it, such as a
    // charset, do no harm.
    if (reply->type.substr(0, 23) != "application/dns-message")
      co_return Errorf("unexpected content type %q from %s", reply->type, shown_);
    auto answer = Unpack(reply->body);
    if (!answer) co_return Errorf("unpacking response from %s: body is %s: %w", shown_, "dns-message", answer.error());
    if (answer->id != 0) co_return Error::New("dns: id mismatch");
    answer->id = query.id;
    co_return std::move(*answer);
  }
  std::string Address() const override { return shown_; }
  void ResetConnection() override {
    std::shared_ptr<http::Client> client;
    h2::SessionPtr session;
    {
      std::lock_guard lock(mu_);
      // Taken out under the lock and closed below without it. A request still running on the
      // HTTP/1.1 client keeps that client alive through its own pointer.
      client = std::move(client_);
      session = std::move(session_);
      dialing_.reset();  // what it brings is closed, not kept
      // The next connection asks the server again which version it speaks.
      h1_ = url_.rfind("http:", 0) == 0;
    }
    if (client) client->CloseIdle();
    if (session) session->Close();
  }

 private:
  static constexpr std::size_t kBodyLimit = 65535;
  struct Reply {
    int status = 0;
    std::string type;
    std::string body;
  };
  struct Got {
    h2::SessionPtr session;  // null: the server picked HTTP/1.1
    bool fresh = false;      // dialed for this query, not kept from before
  };
  // One connection attempt at a time; the queries that arrive meanwhile wait
  // for its outcome. Closing the channel tells them all.
  struct Dialing {
    // Nothing is sent on this channel; a receive on it ends only through the close, so every
    // waiter is woken and not just one.
    explicit Dialing(asio::any_io_executor ex) : done(ex, 1) {}
    asio::experimental::concurrent_channel<void(net::error_code)> done;
    Result<h2::SessionPtr> result;
  };

  asio::awaitable<Result<Reply>> OverHTTP1(const boost::urls::url& url, net::Deadline deadline) {
    http::Request req;
    req.url = url;
    req.headers = {{"Accept", "application/dns-message"}, {"User-Agent", ""}};
    req.deadline = deadline;
    auto res = co_await GetClient()->Do(std::move(req));
    // Drops whatever client_ holds at this moment, so the next query builds a new client. It is
    // null if another failing query took it first.
    if (!res) {
      std::shared_ptr<http::Client> client;
      {
        std::lock_guard lock(mu_);
        client = std::move(client_);
      }
      if (client) client->CloseIdle();
      co_return res.error();
    }
    // A missing Content-Type becomes an empty text, which Exchange then refuses as an unexpected
    // type.
    Reply r{res->status, std::string(res->Header("Content-Type").value_or("")), std::move(res->body)};
    co_return r;
  }

  asio::awaitable<Result<Reply>> OverHTTP2(h2::Session& session, const boost::urls::url& url,
                                           net::Deadline deadline) {
    h2::Request req;
    req.method = "GET";
    req.authority = std::string(url.encoded_authority());
    if (auto at = req.authority.rfind('@'); at != std::string::npos) req.authority.erase(0, at + 1);
    // An address without a path asks for "/", since an HTTP/2 request needs a non-empty path.
    req.path = std::string(url.encoded_path().empty() ? "/" : url.encoded_path()) + "?" +
               std::string(url.encoded_query());
    req.headers = {{"accept", "application/dns-message"}, {"user-agent", ""}};
    req.body = false;
    // Opening is limited by Bounded, reading the body by the exchange's own deadline; both use the
    // same point in time.
    auto opened = co_await Bounded(session.Open(std::move(req)), deadline);
    if (!opened) co_return opened.error();
    h2::ExchangePtr ex = std::move(opened).value();
    ex->SetDeadline(deadline);
    Reply r;
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await ex->async_read_some(asio::buffer(buf), kTok);
      if (ec == asio::error::eof) break;
      if (ec) {
        ex->Close();
        // A refused status ends the body at once: say which status it was.
        if (ec == h2::Errc::bad_status && ex->Status() != 0) {
          // This counts as a reply and not as a failure: Exchange reports the status, and the
          // session is kept instead of forgotten.
          r.status = ex->Status();
          co_return r;
        }
        co_return IoError(ec, "reading " + shown_);
      }
      // Tested before the append, so the body does not grow past 65535 bytes, the largest DNS
      // message there can be.
      if (r.body.size() + n > kBodyLimit) {
        ex->Close();
        co_return Errorf("reading %s: %w", shown_, http::ErrBodyTooLarge);
      }
      r.body.append(buf, n);
    }
    ex->Close();
    r.status = ex->Status();
    for (const auto& h : ex->ResponseHeaders())
      if (h.name == "content-type") {
        r.type = h.value;
        break;
      }
    co_return r;
  }

  // The kept session, or a new one; null session when the server picked HTTP/1.1.
  asio::awaitable<Result<Got>> GetSession(net::Deadline deadline) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Dialing> dialing;
    bool mine = false;
    {
      // Session, HTTP/1.1 choice and running dial are checked under one lock, so two queries that
      // find nothing cannot both start a dial.
      std::lock_guard lock(mu_);
      if (session_) co_return Got{session_, false};
      if (h1_) co_return Got{};
      if (!dialing_) {
        dialing_ = std::make_shared<Dialing>(ex);
        mine = true;
      }
      // A pointer of this query's own, because dialing_ is cleared when the dial ends or is reset
      // while the query still waits.
      dialing = dialing_;
    }
    if (mine) {
      log::Debugln("creating a new http client");
      // Its own task: a caller that gives up does not cut the dial short for
      // the others waiting on it.
      asio::co_spawn(ex, DialSession(shared_from_this(), dialing), asio::detached);
    }
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    // The receive ends when DialSession closes the channel, at once if that has happened already,
    // so a quick dial is not missed. Its error code is ignored, as the close itself is the signal.
    // Index 1 means the timer came first.
    auto r = co_await (dialing->done.async_receive(kTok) || timer.async_wait(kTok));
    if (r.index() == 1) co_return ErrTimeout;
    if (!dialing->result) co_return dialing->result.error();
    // Set for the queries that only waited as well as for the one that started the dial, so in
    // Exchange a failure on this session is not retried for any of them.
    co_return Got{*dialing->result, true};
  }

  // Holds self and dialing by shared pointer, so both outlive the query that started the dial;
  // shared_from_this in turn needs the client to be owned by a shared pointer, as NewClient makes
  // it. The ten seconds are independent of any query's deadline: a dial of seven seconds comes too
  // late for a query that gave up after five, but its session serves the next one.
  static asio::awaitable<void> DialSession(std::shared_ptr<HTTPSClient> self, std::shared_ptr<Dialing> dialing) {
    auto deadline = net::Clock::now() + std::chrono::seconds(10);
    auto dialed = co_await Bounded(self->DialTLS(), deadline);
    Result<h2::SessionPtr> result;
    bool h1 = false;
    if (!dialed) {
      result = dialed.error();
    } else if (dialed->second == "h2") {
      result = h2::Start(std::move(dialed->first));
    } else if (dialed->second.empty() || dialed->second == "http/1.1") {
      // This connection is dropped: the HTTP/1.1 client dials its own.
      dialed->first->Close();
      // An empty protocol name means that the server did not take part in the choice, which leaves
      // HTTP/1.1. The null session below is a success, and Exchange reads it as the sign to
      // switch.
      h1 = true;
      result = h2::SessionPtr();
    } else {
      dialed->first->Close();
      result = Errorf("server chose unexpected protocol %q", dialed->second);
    }
    {
      std::lock_guard lock(self->mu_);
      // After a reset dialing_ is null or belongs to a newer attempt, and then neither this
      // session nor this HTTP/1.1 choice may be stored over what the newer one brings.
      if (self->dialing_ == dialing) {
        self->dialing_.reset();
        if (result && *result) self->session_ = *result;
        if (h1) self->h1_ = true;
      } else if (result && *result) {
        (*result)->Close();  // reset while dialing
        result = Error::New("connection reset while dialing");
      }
    }
    // The result is written first and the channel closed after it, because waiters read the result
    // without a lock as soon as the close wakes them.
    dialing->result = std::move(result);
    dialing->done.close();
  }

  // A TLS connection offering HTTP/2 and HTTP/1.1, and the protocol the server picked.
  asio::awaitable<Result<std::pair<net::StreamPtr, std::string>>> DialTLS() {
    auto u = boost::urls::parse_uri(url_);
    if (!u) co_return Errorf("creating http request to %s: %s", shown_, u.error().message());
    std::string host = u->host_address();  // IPv6 without brackets
    std::string port = u->has_port() ? std::string(u->port()) : "443";
    // A copy, because GetClient builds on the same tls_ with a different protocol list.
    ca::ClientOptions options = tls_;
    options.server_name = host;
    options.alpn = {"h2", "http/1.1"};
    auto config = ca::GetTLSConfig(options);
    if (!config) co_return config.error();
    auto conn = co_await dialer_->DialContext("tcp", JoinHostPort(host, port));
    if (!conn) co_return conn.error();
    auto secured = co_await http::TlsClient(*conn, *config, host);
    if (!secured) {
      (*conn)->Close();
      co_return secured.error();
    }
    // Read before the stream is moved into the pair below.
    std::string alpn = http::NegotiatedProtocol(**secured);
    co_return std::pair{std::move(secured).value(), std::move(alpn)};
  }

  // Clears session_ only if it is still the failed one, since another query may have put a new
  // session there already. The caller must hold its own pointer, as the session is used again
  // after the lock.
  void Forget(const h2::SessionPtr& session) {
    {
      std::lock_guard lock(mu_);
      if (session_ == session) session_.reset();
    }
    session->Close();
  }

  // Builds the client on first use, and again after OverHTTP1 or ResetConnection has taken it
  // away. The returned pointer keeps it alive for the request even if client_ is dropped
  // meanwhile.
  std::shared_ptr<http::Client> GetClient() {
    std::lock_guard lock(mu_);
    if (!client_) {
      log::Debugln("creating a new http client");
      // The dial function is stored in the client, which a running request can keep alive longer
      // than this object, so it captures the dialer and not this.
      auto d = dialer_;
      http::Options o;
      o.dial = [d](std::string host, std::uint16_t port) -> asio::awaitable<Result<net::StreamPtr>> {
        return d->DialContext("tcp", JoinHostPort(host, std::to_string(port)));
      };
      o.tls = tls_;
      o.tls.alpn = {"http/1.1"};
      o.connect_timeout = std::chrono::seconds(10);
      o.timeout = kExchangeTimeout;
      o.body_limit = kBodyLimit;
      o.idle_timeout = std::chrono::seconds(300);
      client_ = std::make_shared<http::Client>(std::move(o));
    }
    return client_;
  }
  std::string url_;
  std::string shown_;
  bool h3_only_ = false;
  ca::ClientOptions tls_;
  dialer::NetDialerPtr dialer_;
  std::mutex mu_;
  bool h1_ = false;
  std::shared_ptr<http::Client> client_;
  h2::SessionPtr session_;
  std::shared_ptr<Dialing> dialing_;
};

// ---- kinds without a transport here ----

class FailingClient final : public Client {
 public:
  // Takes the place of a server kind that has no transport: creating it works, and the error comes
  // with each query.
  FailingClient(std::string address, Error err) : address_(std::move(address)), err_(std::move(err)) {}
  asio::awaitable<Result<Msg>> Exchange(const Msg&, net::Deadline) override { co_return err_; }
  std::string Address() const override { return address_; }

 private:
  std::string address_;
  Error err_;
};

// Answers without any network by sending the query back as a response with a fixed code. The
// position in names is the code, so "name_error" gives 3 and "refused" 5; a name not in the list
// leaves 0, which is success.
class RcodeClient final : public Client {
 public:
  explicit RcodeClient(std::string name) : name_(std::move(name)) {
    static const char* const names[] = {"success", "format_error", "server_failure", "name_error",
                                        "not_implemented", "refused"};
    for (std::uint8_t i = 0; i < 6; ++i)
      if (name_ == names[i]) rcode_ = i;
  }
  asio::awaitable<Result<Msg>> Exchange(const Msg& query, net::Deadline) override {
    Msg m = query;
    m.response = true;
    m.rcode = rcode_;
    co_return m;
  }
  std::string Address() const override { return "rcode://" + name_; }
  bool FixedRcode() const override { return true; }

 private:
  std::string name_;
  std::uint8_t rcode_ = 0;
};

// ---- system ----

std::mutex g_blacklist_mu;
// Never deleted, so it can still be used while other static objects are destroyed at exit. The
// caller must hold g_blacklist_mu.
std::set<std::string>& Blacklist() {
  static auto* s = new std::set<std::string>();
  return *s;
}

// Follows the system's list of servers. Refresh keeps one client per address, and a query races
// those that were in the list at its last successful reading.
class SystemClient final : public Client {
 public:
  asio::awaitable<Result<Msg>> Exchange(const Msg& query, net::Deadline deadline) override {
    co_await Refresh();
    std::vector<ClientPtr> active;
    Error failure;
    {
      // The clients are copied out so the exchange runs without the lock; the shared pointers keep
      // them alive if a Refresh erases their entries meanwhile.
      std::lock_guard lock(mu_);
      for (const auto& [addr, e] : clients_)
        if (e.absent == 0) active.push_back(e.client);
      failure = failure_;
    }
    // A failed reading matters only when there is nobody to ask; otherwise the servers from the
    // last good one go on serving.
    if (active.empty() && failure) co_return failure;
    auto r = co_await BatchExchange(active, query, deadline);
    if (!r) co_return r.error();
    co_return std::move(r->msg);
  }
  std::string Address() const override {
    std::lock_guard lock(mu_);
    std::string list;
    for (const auto& [addr, e] : clients_) {
      if (e.absent != 0) continue;
      if (!list.empty()) list += ",";
      list += e.client->Address();
    }
    return "system(" + list + ")";
  }

 private:
  struct Entry {
    ClientPtr client;
    int absent = 0;
  };
  asio::awaitable<void> Refresh() {
    {
      std::lock_guard lock(mu_);
      // Two queries can both get past this test and read the list. The second merge then finds the
      // addresses already there and creates no second client for them.
      if (read_ && net::Clock::now() - last_ < std::chrono::seconds(300)) co_return;
    }
    auto servers = co_await Blocking([] { return SystemNameServers(); });
    std::lock_guard lock(mu_);
    if (!servers) {
      // last_ stays as it was, so the next query tries to read the list again.
      failure_ = servers.error();
      co_return;
    }
    std::string listed;
    for (const auto& s : *servers) listed += (listed.empty() ? "" : ",") + s;
    log::Debugln("[DNS] system dns update to [%s]", listed);
    bool any_known = false;
    // A server missing from the list is set aside, not dropped at once: absent counts the
    // refreshes without it, and 0 means in use. Thirteen misses in a row bring it to 13, and the
    // fourteenth erases the entry. If the server returns before that, its old client is used
    // again.
    for (auto it = clients_.begin(); it != clients_.end();) {
      bool listed = std::find(servers->begin(), servers->end(), it->first) != servers->end();
      if (listed) {
        it->second.absent = 0;
        any_known = true;
      } else if (it->second.absent > 12) {
        it = clients_.erase(it);
        continue;
      } else {
        ++it->second.absent;
      }
      ++it;
    }
    for (const auto& s : *servers) {
      // The blacklist is asked only about new addresses; an entry that already exists stays.
      if (clients_.count(s) || IsSystemDnsBlacklisted({s})) continue;
      NameServer ns;
      ns.Addr = JoinHostPort(s, "53");
      clients_[s] = Entry{NewClient(ns, nullptr), 0};
    }
    // If no server known before is still listed, the time is not advanced and the next query reads
    // the list again. By then the new servers are known, so the 300 seconds start there. The very
    // first reading counts in any case.
    if (any_known || !read_) last_ = net::Clock::now();
    read_ = true;
    failure_ = Error();
  }
  mutable std::mutex mu_;
  std::map<std::string, Entry> clients_;
  net::Clock::time_point last_{};
  bool read_ = false;
  Error failure_;
};

// ---- parameter wrappers ----

class ECSClient final : public Client {
 public:
  ECSClient(ClientPtr inner, IpPrefix prefix, bool override)
      : inner_(std::move(inner)), prefix_(prefix), override_(override) {}
  asio::awaitable<Result<Msg>> Exchange(const Msg& query, net::Deadline deadline) override {
    Msg q = query;
    RR* opt = q.Opt();
    // The subnet travels as an option inside the OPT record, so a query without one gets it here.
    // WireQuery finds it later and adds no second.
    if (!opt) {
      q.extra.push_back(RR{".", TypeOPT, 4096, 0, {}});
      opt = &q.extra.back();
    }
    SetSubnet(*opt);
    co_return co_await inner_->Exchange(q, deadline);
  }
  std::string Address() const override { return inner_->Address(); }
  void ResetConnection() override { inner_->ResetConnection(); }
  ClientPtr Unwrap() const override { return inner_; }

 private:
  void SetSubnet(RR& opt) const {
    std::string option;
    int bits = prefix_.bits;
    std::size_t addr_len = prefix_.addr.Is4() ? 4 : 16;
    option.push_back(0);
    option.push_back(prefix_.addr.Is4() ? 1 : 2);
    option.push_back(static_cast<char>(bits));
    option.push_back(0);
    option.append(reinterpret_cast<const char*>(prefix_.addr.Bytes().data()), addr_len);
    std::string out;
    const std::string& rd = opt.rdata;
    bool replaced = false;
    // Walks the options, each a two-byte code, a two-byte length and the payload, and copies all
    // but code 8, the client subnet, into out.
    for (std::size_t p = 0; p + 4 <= rd.size();) {
      std::uint16_t code = std::uint16_t(std::uint8_t(rd[p]) << 8 | std::uint8_t(rd[p + 1]));
      std::size_t len = std::size_t(std::uint8_t(rd[p + 2])) << 8 | std::uint8_t(rd[p + 3]);
      // A length that runs past the end stops the walk, and the rest is not copied.
      if (p + 4 + len > rd.size()) break;
      if (code == 8) {
        // Returning here leaves the record unchanged, because out is put in place only at the very
        // end.
        if (!override_) return;  // the query's own subnet stays
        replaced = true;
        p += 4 + len;
        continue;
      }
      out.append(rd, p, 4 + len);
      p += 4 + len;
    }
    (void)replaced;
    out.push_back(0);
    out.push_back(8);
    out.push_back(static_cast<char>(option.size() >> 8));
    out.push_back(static_cast<char>(option.size()));
    out += option;
    opt.rdata = std::move(out);
  }
  ClientPtr inner_;
  IpPrefix prefix_;
  bool override_;
};

class DisabledTypesClient final : public Client {
 public:
  DisabledTypesClient(ClientPtr inner, std::set<std::uint16_t> types)
      : inner_(std::move(inner)), types_(std::move(types)) {}
  // A query for a disabled type gets an empty success without the inner client being asked, so the
  // asker sees that there are no such records rather than an error.
  asio::awaitable<Result<Msg>> Exchange(const Msg& query, net::Deadline deadline) override {
    for (const auto& q : query.question)
      if (types_.count(q.qtype)) co_return EmptySuccess(query);
    auto answer = co_await inner_->Exchange(query, deadline);
    if (!answer) co_return answer;
    // An allowed query can bring disabled types along, such as an AAAA among the extra records, so
    // all three sections are filtered.
    for (auto* section : {&answer->answer, &answer->ns, &answer->extra})
      std::erase_if(*section, [&](const RR& rr) { return types_.count(rr.type) != 0; });
    co_return answer;
  }
  std::string Address() const override { return inner_->Address(); }
  void ResetConnection() override { inner_->ResetConnection(); }
  ClientPtr Unwrap() const override { return inner_; }

 private:
  ClientPtr inner_;
  std::set<std::uint16_t> types_;
};

ClientPtr Wrap(ClientPtr c, const NameServer& ns) {
  if (auto ecs = ns.Param("ecs"); !ecs.empty()) {
    std::optional<IpPrefix> prefix = IpPrefix::Parse(ecs);
    if (!prefix) {
      // A bare address counts as a prefix of full length: 32 bits for IPv4, also when it was
      // written as an IPv4-mapped IPv6 address, and 128 for IPv6.
      if (auto ip = IpAddr::Parse(ecs)) prefix = IpPrefix{ip->Unmap(), ip->Unmap().BitLen()};
    }
    // A bad value costs only the subnet: the client is used without it, and a warning is logged.
    if (!prefix) {
      log::Warnln("DNS [%s] config with invalid ecs: %s", c->Address(), ecs);
    } else {
      log::Debugln("DNS [%s] config with ecs: %s", c->Address(), ecs);
      c = std::make_shared<ECSClient>(std::move(c), *prefix, ns.Param("ecs-override") == "true");
    }
  }
  std::set<std::uint16_t> types;
  if (ns.Param("disable-ipv4") == "true") types.insert(TypeA);
  if (ns.Param("disable-ipv6") == "true") types.insert(TypeAAAA);
  for (const auto& [key, value] : ns.Params) {
    // The prefix is 14 characters long, so for "disable-qtype-65" the substr below yields "65".
    if (key.rfind("disable-qtype-", 0) != 0 || value != "true") continue;
    std::string num = key.substr(14);
    // At most five characters, all digits, so stoul cannot throw. A number like 99999 gets through
    // here and is turned away by the 0xFFFF test.
    if (num.empty() || num.size() > 5 || num.find_first_not_of("0123456789") != std::string::npos) continue;
    unsigned long t = std::stoul(num);
    if (t <= 0xFFFF && KnownType(static_cast<std::uint16_t>(t))) types.insert(static_cast<std::uint16_t>(t));
  }
  // Goes on outside the ECS wrapper, so a disabled type is answered before a subnet is added.
  if (!types.empty()) c = std::make_shared<DisabledTypesClient>(std::move(c), std::move(types));
  return c;
}

}  // namespace

Result<std::vector<std::string>> SystemNameServers() {
  auto read = [](const char* path) -> std::optional<std::string> {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  auto text = read("/etc/resolv.conf");
  if (!text) return Error::New("read /etc/resolv.conf failed");
  auto servers = ParseResolvConf(*text);
  // The systemd-resolved stub: ask its upstreams instead.
  if (servers.size() == 1 && servers[0] == "127.0.0.53") {
    // If this file cannot be read, the stub's address stays in the list and is asked after all.
    if (auto upstream = read("/run/systemd/resolve/resolv.conf")) servers = ParseResolvConf(*upstream);
  }
  return servers;
}

std::vector<std::string> ParseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key, value;
    // Skips blank lines, other keywords and a "nameserver" without a value.
    if (!(ls >> key >> value) || key != "nameserver") continue;
    // The zone after '%' is cut off only for parsing; the list keeps the value with it, since a
    // link-local address cannot be reached without its zone.
    if (auto ip = IpAddr::Parse(value.substr(0, value.find('%')))) {
      // Leaves out fec0::/10, the old site-local range. A link-local address has 0x80 under this
      // mask instead of 0xC0 and stays.
      if (ip->Is6() && ip->Bytes()[0] == 0xFE && (ip->Bytes()[1] & 0xC0) == 0xC0) continue;
      // Repeated servers are dropped and the order of the file is kept.
      if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
    }
  }
  return out;
}

// Built from a blank message, so no records of the query come along, only its id, opcode, first
// question and, for an ordinary query with opcode 0, two of its flags.
Msg EmptySuccess(const Msg& query) {
  Msg m;
  m.id = query.id;
  m.opcode = query.opcode;
  m.response = true;
  if (query.opcode == 0) {
    m.recursion_desired = query.recursion_desired;
    m.checking_disabled = query.checking_disabled;
  }
  if (!query.question.empty()) m.question.push_back(query.question[0]);
  m.authoritative = true;
  m.recursion_available = true;
  return m;
}

// Asks all clients at once and returns the first good answer. A server failure or a refusal counts
// as an error, so a slower server can still win, while any other code, such as a name that does
// not exist, is an answer. The clients that lose are not cancelled; they run on under the same
// deadline and their results are dropped.
asio::awaitable<Result<BatchAnswer>> BatchExchange(const std::vector<ClientPtr>& clients, const Msg& query,
                                                   net::Deadline deadline) {
  // A client with a fixed code settles the matter alone, wherever it stands in the list, and the
  // others are not asked. The true in the result marks this case.
  for (const auto& c : clients) {
    if (c->FixedRcode()) {
      auto r = co_await c->Exchange(query, deadline);
      if (!r) co_return r.error();
      co_return BatchAnswer{std::move(*r), true};
    }
  }
  deadline = Earlier(deadline);
  if (clients.empty()) co_return Error::New("all DNS requests failed");
  struct Race {
    // Room for one signal from each client, so try_send does not find the channel full even after
    // the receiver has gone.
    explicit Race(asio::any_io_executor ex, std::size_t n) : ch(ex, n), left(n) {}
    asio::experimental::concurrent_channel<void(net::error_code)> ch;
    std::mutex mu;
    std::size_t left;
    std::optional<Msg> win;
    Error first;
  };
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex, clients.size());
  const std::string name = query.question.empty() ? std::string() : query.question[0].name;
  const std::string type = query.question.empty() ? std::string() : TypeName(query.question[0].qtype);
  for (const auto& c : clients) {
    log::Debugln("[DNS] resolve %s %s from %s", name, type, c->Address());
    // The coroutine gets copies of all it uses, because it may still run after BatchExchange has
    // returned and its locals are gone.
    asio::co_spawn(
        ex,
        [c, race, query, deadline, name]() -> asio::awaitable<void> {
          auto r = co_await c->Exchange(query, deadline);
          Error err;
          if (r && (r->rcode == RcodeServerFailure || r->rcode == RcodeRefused)) {
            err = Error::New("server failure: " + RcodeName(r->rcode));
          } else if (!r) {
            err = r.error();
          } else {
            log::Debugln("[DNS] %s --> %s from %s", name, AnswerSummary(*r), c->Address());
          }
          {
            // The outcome is stored before the signal is sent, so the loop that it wakes finds it.
            std::lock_guard lock(race->mu);
            --race->left;
            if (!err && !race->win) race->win = std::move(*r);
            if (err && !race->first) race->first = err;
          }
          race->ch.try_send(net::error_code());
        },
        asio::detached);
  }
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  // A signal carries nothing and only prompts a look at race. If the first of three servers
  // refuses, the loop wakes, finds no win and two left, and waits again for the next.
  for (;;) {
    auto r = co_await (race->ch.async_receive(kTok) || timer.async_wait(kTok));
    std::lock_guard lock(race->mu);
    // Tested before the timer, so an answer that arrives together with the deadline still counts.
    if (race->win) co_return BatchAnswer{std::move(*race->win), false};
    if (race->left == 0 || r.index() == 1) {
      Error all = Error::New("all DNS requests failed");
      // The timeout is named as the cause only when no client has reported an error; otherwise
      // that earlier error tells more.
      if (r.index() == 1 && !race->first) race->first = ErrTimeout;
      if (race->first) co_return Errorf("%w, first error: %w", all, race->first);
      co_return all;
    }
  }
}

// For the log: the addresses in brackets, separated by spaces, then the type of the first
// question. Without addresses the brackets are empty.
std::string AnswerSummary(const Msg& m) {
  std::string ips = "[";
  for (const auto& ip : m.AnswerIPs()) {
    if (ips.size() > 1) ips += " ";
    ips += ip.String();
  }
  ips += "]";
  return ips + " " + (m.question.empty() ? std::string() : TypeName(m.question[0].qtype));
}

ClientPtr NewClient(const NameServer& ns, dialer::ResolverPtr resolver) {
  // A null resolver means that the system's resolver looks up the server's own host name.
  auto d = std::make_shared<tunnel::DNSDialer>(resolver ? resolver : dialer::SystemResolver(), ns.ProxyAdapter,
                                               ns.ProxyName);
  ClientPtr c;
  if (ns.Net == "tls") {
    c = std::make_shared<TLSClient>(ns, d);
  } else if (ns.Net == "https") {
    c = std::make_shared<HTTPSClient>(ns, d);
  } else if (ns.Net == "quic") {
    c = std::make_shared<FailingClient>(ns.Addr, Errorf("[%s] DNS over QUIC is not supported", ns.Addr));
  } else if (ns.Net == "dhcp") {
    c = std::make_shared<FailingClient>("", Errorf("DNS from DHCP on %s is not supported", ns.Addr));
  } else if (ns.Net == "system") {
    c = std::make_shared<SystemClient>();
  } else if (ns.Net == "rcode") {
    c = std::make_shared<RcodeClient>(ns.Addr);
  } else if (ns.Net == "tailscale") {
    c = std::make_shared<FailingClient>("tailscale://" + ns.Addr,
                                        Errorf("proxy %q does not provide Tailscale DNS", ns.Addr));
  } else if (ns.Net == "easytier") {
    c = std::make_shared<FailingClient>("easytier://" + ns.Addr,
                                        Errorf("proxy %q does not provide EasyTier DNS", ns.Addr));
  } else {
    // Any other kind is plain DNS: a Net that begins with "tcp" goes over TCP, and everything
    // else, an empty one included, over UDP.
    c = std::make_shared<PlainClient>(ns.Net.rfind("tcp", 0) == 0, ns.Addr, d);
  }
  return Wrap(std::move(c), ns);
}

std::vector<ClientPtr> Transform(const std::vector<NameServer>& servers, dialer::ResolverPtr resolver) {
  std::vector<ClientPtr> out;
  for (const auto& ns : servers) out.push_back(NewClient(ns, resolver));
  return out;
}

ClientPtr RewrapClient(const ClientPtr& c, const NameServer& ns) {
  // Peels the wrappers off down to the transport and puts on those that ns asks for. The transport
  // itself is shared with c, so both use the same connections, and a reset through one affects the
  // other.
  ClientPtr inner = c;
  while (auto next = inner->Unwrap()) inner = next;
  return Wrap(inner, ns);
}

void AddSystemDnsBlacklist(const std::vector<std::string>& addresses) {
  std::lock_guard lock(g_blacklist_mu);
  for (const auto& a : addresses) Blacklist().insert(a);
}
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addresses) {
  std::lock_guard lock(g_blacklist_mu);
  for (const auto& a : addresses) Blacklist().erase(a);
}
// True as soon as one of the addresses is on the list; an empty argument gives false.
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addresses) {
  std::lock_guard lock(g_blacklist_mu);
  for (const auto& a : addresses)
    if (Blacklist().count(a)) return true;
  return false;
}

}  // namespace vornik::dns
