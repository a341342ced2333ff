/*
 * Answers HTTP requests on a local socket. Serve accepts connections and spawns a Session for
 * each, which takes the peer's credentials once, then reads requests in turn and passes the
 * permitted ones to Route. Start checks a program and hands its open descriptor to the core slot;
 * Replace stages a signed package and swaps it in while the slot is held. File work goes through
 * vornik::Blocking, and the sessions share one State with the settings, the log ring and the slot.
 */
#include "helper/hub.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/runtime.h"
#include "helper/core_slot.h"
#include "helper/digest.h"
#include "helper/package.h"
#include "helper/params.h"

namespace quorvex::helper {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::use_awaitable;
using Local = asio::local::stream_protocol;
using vornik::Error;
using vornik::Result;

namespace {

// A larger body makes the read fail, which ends the session without an answer.
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr auto kIdle = std::chrono::seconds(30);

struct Answer {
  http::status status = http::status::ok;
  std::string body;
  const char* type = "text/plain; charset=utf-8";
};

// Reads errno when called, so no other system call may come between the failure and this.
Error Errno(std::string what) { return vornik::Errorf("%s: %s", what, std::strerror(errno)); }

Result<Caller> PeerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Errno("SO_PEERCRED");
  Caller c{cred.pid, cred.uid, cred.gid, {}};
  // The groups the caller had when it connected, not what a look-up says now.
  c.groups.resize(64);
  // ERANGE comes with the needed size in len, in bytes. With 100 groups the first try offers 64 *
  // 4 = 256 bytes, the kernel asks for 400, the vector grows to 101 entries and the next call
  // fits; the resize after the loop trims it to 100.
  for (;;) {
    len = static_cast<socklen_t>(c.groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, c.groups.data(), &len) == 0) break;
    if (errno != ERANGE) return Errno("SO_PEERGROUPS");
    c.groups.resize(len / sizeof(gid_t) + 1);
  }
  c.groups.resize(len / sizeof(gid_t));
  return c;
}

struct Account {
  std::string name;
  fs::path home;
  fs::path config;  // the user's configuration directory: core's only safe path
};

Result<Account> AccountOf(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  // A missing account gives 0 with found null, so both are tested. The strings in pw point into
  // buf and must be copied into the Account before buf goes.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return vornik::Errorf("start core: no account for uid %d", static_cast<int>(uid));
  fs::path home = pw.pw_dir && *pw.pw_dir ? pw.pw_dir : "/";
  return Account{pw.pw_name, home, home / ".config" / "quorvex"};
}

// Compares whole path components after normalising. With dir "/a/b", "/a/b/c" gives "c" and
// passes, while "/a/b/../x" gives "../x" and "/a/bc" gives "../bc", and both fail.
bool Inside(const fs::path& p, const fs::path& dir) {
  if (!p.is_absolute()) return false;
  // "." for dir itself; ".." first for anything outside it.
  fs::path rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

#ifdef MFD_EXEC
constexpr unsigned kMemfdExec = MFD_EXEC;
#else
constexpr unsigned kMemfdExec = 0x0010;  // executable memfd, said explicitly since 6.3
#endif

// The file to run, opened once: its digest is taken from this descriptor and
// this descriptor is executed, so swapping the path afterwards changes
// nothing. A file someone other than root could rewrite in place is first
// copied into sealed memory and the copy digested and run.
struct Program {
  Fd fd;
  std::string digest;
};

// Each failure leaves the digest empty, sometimes with fd set, so callers must judge the result by
// the digest and not by the descriptor.
Program OpenProgram(const std::string& path) {
  Program p;
  Fd file = OpenRegular(path.c_str());
  struct stat st{};
  if (!file || ::fstat(file.get(), &st) != 0) return p;
  // Root owns this file and neither group nor others can write it, so it is hashed and run in
  // place without a copy.
  if (st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    p.digest = FileDigest(file.get());
    p.fd = std::move(file);
    return p;
  }
  // A kernel that does not know the exec flag answers EINVAL; the second call then leaves it out.
  Fd copy(::memfd_create("core", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMemfdExec));
  if (!copy && errno == EINVAL) copy.Reset(::memfd_create("core", MFD_CLOEXEC | MFD_ALLOW_SEALING));  // before 6.3
  if (!copy) return p;
  p.digest = FileDigest(file.get(), copy.get());
  // From here the copy can neither be written nor change size, and F_SEAL_SEAL fixes the set of
  // seals. If sealing fails the digest is cleared, so the unsealed copy can't match.
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    p.digest.clear();
    return p;
  }
  p.fd = std::move(copy);
  return p;
}


// got is empty when the program could not be opened or hashed, and the message then shows nothing
// after its first colon.
std::string MismatchText(const std::string& got, const std::string& want) {
  return "The SHA256 hash of the program requesting execution is: " + got +
         ". The helper program only allows execution of applications with the SHA256 hash: " + want + ".";
}

// Copies a signed package beside the installed core, checking the signature
// over exactly the bytes copied. Returns the copy's path and digest.
struct Staged {
  std::string path;
  std::string digest;
};

// Leaves the installed core untouched: Replace renames the staged file over it later. Once
// mkostemp has made that file, each failure here removes it, and after success the caller must
// rename or remove it.
Result<Staged> StagePackage(const ReplaceParams& p, const Settings& s) {
  if (fs::path(p.target).lexically_normal() != s.core.lexically_normal())
    return vornik::Errorf("target is not the installed core %s", s.core.string());
  Fd file = OpenRegular(p.pending.c_str());
  if (!file) return errno == EINVAL ? vornik::Errorf("%s: not a regular file", p.pending) : Errno(p.pending);
  std::string sig_path = p.pending + ".sig";
  Fd sig_file = OpenRegular(sig_path.c_str());
  if (!sig_file) return Errno("no signature: " + sig_path);
  char sig[128];
  ssize_t sig_len = ::read(sig_file.get(), sig, sizeof sig);
  if (sig_len < 0) return Errno(sig_path);

  // mkostemp rewrites the X's in place, so staged then holds the real name. Being beside the core
  // keeps the later rename within one directory.
  std::string staged = s.core.string() + ".new-XXXXXX";
  Fd out(::mkostemp(staged.data(), O_CLOEXEC));
  if (!out) return Errno("cannot stage " + s.core.string());
  std::string digest = FileDigest(file.get(), out.get());
  // The checks stop at the first failure, so the mode is widened only after the signature has
  // passed. mkostemp creates the file with mode 0600, and without 0755 a core started as another
  // user could not be executed; fsync puts the contents on disk before the rename.
  Error err;
  if (digest.empty())
    err = vornik::Errorf("cannot copy %s", p.pending);
  else if (auto bad = VerifyPackage(digest, std::string_view(sig, static_cast<std::size_t>(sig_len)), s.release_key))
    err = bad;
  else if (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0)
    err = Errno(staged);
  if (err) {
    ::unlink(staged.c_str());
    return err;
  }
  return Staged{staged, digest};
}

}  // namespace

// Member order matters: slot keeps a reference to ring and takes its grace period from settings,
// so both must be declared above it, to be built before it and destroyed after it.
struct Hub::State {
  explicit State(Settings s) : settings(std::move(s)), slot(vornik::Runtime::Get().Executor(), ring, settings.grace) {}
  Settings settings;
  LogRing ring;
  CoreSlot slot;

  // Without a configured group only root passes. The primary group is compared on its own because
  // the supplementary list need not contain it.
  bool Allowed(const Caller& c) const {
    if (c.uid == 0) return true;
    if (!settings.group) return false;
    if (c.gid == *settings.group) return true;
    for (gid_t g : c.groups)
      if (g == *settings.group) return true;
    return false;
  }

  // The digest file is read anew for each request, so a change to it shows without a restart.
  awaitable<Answer> Ping() {
    co_return Answer{http::status::ok, co_await vornik::Blocking([this] { return ExpectedDigest(settings.dir); })};
  }

  // The checks run in one blocking step and yield the open program and the account; the launch
  // then uses that same descriptor. The path from the request serves only to open the file and as
  // argv[0].
  awaitable<Answer> Start(const std::string& body, const Caller& caller) {
    auto params = ReadStartParams(body);
    if (!params) co_return Unreadable(params.error());
    struct Checked {
      Error refusal;
      Program program;
      Account account;
    };
    Checked c = co_await vornik::Blocking([&]() -> Checked {
      Checked c;
      auto account = AccountOf(caller.uid);
      if (!account) return Checked{account.error(), {}, {}};
      c.account = std::move(*account);
      if (params->home_dir && !Inside(*params->home_dir, c.account.config)) {
        c.refusal = vornik::Errorf("home_dir must be inside %s", c.account.config.string());
        return c;
      }
      c.program = OpenProgram(params->path);
      std::string expected = ExpectedDigest(settings.dir);
      if (c.program.digest != expected) c.refusal = Error::New(MismatchText(c.program.digest, expected));
      return c;
    });
    // Refusals and launch errors travel as status 200 with the reason in the body; an empty body
    // means success. Clients must therefore look at the body and not only at the status.
    if (c.refusal) co_return Answer{http::status::ok, c.refusal.Message()};

    LaunchPlan plan;
    // Only the number is borrowed: c owns the descriptor and must live until slot.Start has
    // finished.
    plan.program = c.program.fd.get();
    plan.name = params->path;
    plan.arg = params->arg;
    plan.as = caller;
    plan.workdir = "/";
    std::string safe = params->home_dir ? *params->home_dir : c.account.config.string();
    // HOME, USER and LOGNAME come from the account of the connected uid, not from the request.
    // Only SAFE_PATHS can carry a requested value, and that one has passed Inside.
    plan.env = {"HOME=" + c.account.home.string(), "USER=" + c.account.name, "LOGNAME=" + c.account.name,
                "PATH=/usr/local/bin:/usr/bin:/bin", "SAFE_PATHS=" + safe};
    if (auto err = co_await slot.Start(std::move(plan))) co_return Answer{http::status::ok, err.Message()};
    std::fprintf(stderr, "helper: started core for uid %u\n", static_cast<unsigned>(caller.uid));
    co_return Answer{};
  }

  // Staging and the signature check come before the slot is touched, so a bad package leaves the
  // running core alone.
  awaitable<Answer> Replace(const std::string& body) {
    auto params = ReadReplaceParams(body);
    if (!params) co_return Unreadable(params.error());
    auto staged = co_await vornik::Blocking([&] { return StagePackage(*params, settings); });
    if (!staged) co_return Answer{http::status::ok, "replace_core failed: " + staged.error().Message()};
    // The file and its digest change while the slot is held, so no core starts between the two
    // steps.
    auto err = co_await slot.WhileStopped([&]() -> Error {
      if (::rename(staged->path.c_str(), settings.core.c_str()) != 0) {
        auto e = Errno(settings.core.string());
        ::unlink(staged->path.c_str());
        return e;
      }
      // Failing here leaves the new core refused until the digest is written by hand.
      if (auto e = WriteAllowedDigest(settings.dir, staged->digest))
        std::fprintf(stderr, "helper: cannot write %s: %s\n", std::string(kAllowedDigestFile).c_str(), e.Message().c_str());
      // No error even after a failed digest write, because the new core is already in place; the
      // failure is only logged.
      return {};
    });
    if (err) co_return Answer{http::status::ok, "replace_core failed: " + err.Message()};
    std::fprintf(stderr, "helper: core replaced, now allowing %s\n", staged->digest.c_str());
    co_return Answer{};
  }

  static Answer Unreadable(const Error& err) {
    return Answer{http::status::bad_request, "Request body deserialize error: " + err.Message()};
  }

  // Expects a caller that Session has already allowed. The whole target is compared, query
  // included, so "/logs?x=1" gives 404; a known path with the wrong method, such as POST to
  // "/ping", gives 405.
  awaitable<Answer> Route(const http::request<http::string_body>& req, const Caller& caller) {
    struct RouteEntry {
      std::string_view path;
      http::verb method;
    };
    static constexpr RouteEntry kRoutes[] = {{"/ping", http::verb::get},
                                            {"/start", http::verb::post},
                                            {"/stop", http::verb::post},
                                            {"/replace_core", http::verb::post},
                                            {"/logs", http::verb::get}};
    std::string_view target(req.target().data(), req.target().size());
    const RouteEntry* route = nullptr;
    for (const auto& r : kRoutes)
      if (r.path == target) route = &r;
    if (!route) co_return Answer{http::status::not_found, ""};
    if (req.method() != route->method) co_return Answer{http::status::method_not_allowed, "HTTP method not allowed"};
    if (target == "/ping") co_return co_await Ping();
    if (target == "/start") co_return co_await Start(req.body(), caller);
    if (target == "/stop") {
      co_await slot.Stop();
      co_return Answer{};
    }
    if (target == "/replace_core") co_return co_await Replace(req.body());
    // Only "/logs" is left here. A route added to kRoutes without its own branch above would also
    // land here and return the log.
    co_return Answer{http::status::ok, ring.Joined(), "text/plain"};
  }

  awaitable<void> Session(Local::socket socket) {
    // Must come before the socket is moved into the stream. If the credentials can't be read,
    // allowed is false and the caller value is never dereferenced.
    auto caller = PeerOf(socket.native_handle());
    bool allowed = caller && Allowed(*caller);
    beast::basic_stream<Local> stream(std::move(socket));
    // Outlives the single request because a read may take in bytes of the next one; a fresh buffer
    // each time would lose them.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so each request gets a new one with its limits set again.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      parser.header_limit(16 * 1024);
      stream.expires_after(kIdle);
      auto [rec, rn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
      // A closed connection, the idle limit and an oversized or malformed request all end here
      // without a reply.
      if (rec) co_return;
      auto& req = parser.get();
      Answer answer;
      bool keep = req.keep_alive();
      if (!allowed) {
        answer = {http::status::forbidden, "forbidden: only root and members of group " + settings.group_name +
                                               " may use the helper"};
        keep = false;
      } else if (req.find(http::field::origin) != req.end()) {
        // A browser page must never drive the helper, whatever reaches the socket.
        answer = {http::status::forbidden, "requests from web pages are refused"};
        keep = false;
      } else {
        // Stopping a core may use up the grace period and staging takes its own time, so the idle
        // limit is lifted while the handler works and set again for the write.
        stream.expires_never();
        answer = co_await Route(req, *caller);
      }
      http::response<http::string_body> res(answer.status, req.version());
      res.set(http::field::content_type, answer.type);
      res.body() = std::move(answer.body);
      res.keep_alive(keep);
      res.prepare_payload();
      stream.expires_after(kIdle);
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
      if (wec || !keep) break;
    }
    beast::error_code ec;
    // Tells the peer that no more data follows; the error is ignored since the peer may be gone
    // already.
    stream.socket().shutdown(Local::socket::shutdown_send, ec);
  }
};

Hub::Hub(Settings settings) : state_(std::make_shared<State>(std::move(settings))) {}
Hub::~Hub() = default;

awaitable<void> Hub::Serve(Local::acceptor acceptor) {
  // This copy, like the one each session captures, keeps State alive even if the Hub is destroyed
  // first.
  auto state = state_;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    // Closing the acceptor ends the loop; sessions already spawned run on.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment, keep serving.
      std::fprintf(stderr, "helper: accept: %s\n", ec.message().c_str());
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    // The socket lives in the lambda object, which co_spawn keeps until the session ends.
    // Detached, a slow session does not hold up the next accept.
    asio::co_spawn(
        acceptor.get_executor(),
        [state, s = std::move(socket)]() mutable -> awaitable<void> { co_await state->Session(std::move(s)); },
        asio::detached);
  }
}

}  // namespace quorvex::helper
