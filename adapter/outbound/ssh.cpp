/*
 * Opens TCP connections as channels of one shared SSH session, which is set up by the first dial
 * that needs it. DialContext asks Session for a live one and opens a channel on it; Session reads
 * the key file if there is one, dials the server and runs the SSH connect. connecting_ lets one
 * coroutine at a time do that work, while mu_ guards only the session pointer and is taken second
 * where both are held.
 */
#include "adapter/outbound/ssh.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "adapter/outbound/base.h"
#include "adapter/outbound/server.h"
#include "common/async_mutex.h"
#include "common/runtime.h"
#include "component/dialer/dialer.h"
#include "transport/ssh/ssh.h"

namespace vornik::outbound {

namespace asio = boost::asio;

namespace {

// `private-key` holds the key itself or names its file.
bool IsKeyText(const std::string& key) { return key.find("PRIVATE KEY") != std::string::npos; }

class Ssh final : public Base {
 public:
  Ssh(BaseOption base, ssh::Config config, std::string key_file)
      : Base(std::move(base)), config_(std::move(config)), key_file_(std::move(key_file)),
        connecting_(Runtime::Get().Executor()) {}
  ~Ssh() override { Close(); }

  asio::awaitable<Result<ConnPtr>> DialContext(Metadata& md) override {
    std::string host = md.Host.empty() ? md.DstIP.Unmap().String() : md.Host;
    // When attempt 0 fails on a dead session, attempt 1 makes Session connect anew. A failure on a
    // live session is returned at once, since other connections share it, and a failed connect
    // isn't retried.
    for (int attempt = 0;; ++attempt) {
      auto session = co_await Session();
      if (!session) co_return session.error();
      auto stream = co_await (*session)->Open(host, md.DstPort);
      if (stream) co_return NewConn(std::move(stream).value(), md.RemoteAddress());
      // A session the server has ended is replaced once.
      if ((*session)->Alive() || attempt == 1) co_return stream.error();
    }
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (session_) session_->Close();
    session_.reset();
  }

 private:
  // The live session, or a new one; one handshake at a time.
  asio::awaitable<Result<ssh::SessionPtr>> Session() {
    if (auto s = Current()) co_return s;
    auto guard = co_await connecting_.Scoped();
    // Looked up again because another dial may have connected while this one waited; otherwise
    // each waiter would build its own session.
    if (auto s = Current()) co_return s;
    // Copied, since the config is moved into Connect and config_ is needed for later sessions. The
    // key file is likewise read anew for each session.
    ssh::Config config = config_;
    if (!key_file_.empty()) {
      auto text = co_await Blocking([path = key_file_]() -> Result<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return Errorf("ssh: can't read private-key %s", path);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
      });
      if (!text) co_return Errorf("%s connect error: %w", Addr(), text.error());
      config.private_key = std::move(text).value();
    }
    auto inner = co_await Dialer()->DialContext("tcp", Addr());
    if (!inner) co_return Errorf("%s connect error: %w", Addr(), inner.error());
    auto session = co_await ssh::Connect(std::move(inner).value(), std::move(config));
    if (!session) co_return Errorf("%s connect error: %w", Addr(), session.error());
    // Taken after the last co_await, so this thread lock isn't held while the coroutine is
    // suspended.
    std::lock_guard lock(mu_);
    session_ = session.value();
    co_return session_;
  }

  ssh::SessionPtr Current() {
    std::lock_guard lock(mu_);
    return session_ && session_->Alive() ? session_ : nullptr;
  }

  ssh::Config config_;
  std::string key_file_;
  AsyncMutex connecting_;
  std::mutex mu_;
  ssh::SessionPtr session_;
};

}  // namespace

Result<ProxyAdapterPtr> NewSsh(SshOption option) {
  ssh::Config config;
  config.username = option.UserName;
  config.password = option.Password;
  config.passphrase = option.PrivateKeyPassphrase;
  config.host_keys = option.HostKey;
  config.host_key_algorithms = option.HostKeyAlgorithms;
  std::string key_file;
  // Text containing PRIVATE KEY is the key itself. Anything else goes to key_file, and an empty
  // one makes Session skip the read.
  if (IsKeyText(option.PrivateKey)) {
    config.private_key = option.PrivateKey;
  } else {
    key_file = option.PrivateKey;
  }
  BaseOption base{option.Name, ServerAddr(option.Server, option.Port), AdapterType::Ssh, false, false,
                  std::move(option.Basic)};
  return ProxyAdapterPtr(std::make_shared<Ssh>(std::move(base), std::move(config), std::move(key_file)));
}

}  // namespace vornik::outbound
