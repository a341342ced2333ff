// Client and server contexts: which roots, which check, which key pair.
#include <openssl/err.h>

#include <optional>

#include "component/ca/ca.h"
#include "component/ca/openssl.h"

namespace vornik::ca {

using namespace detail;

namespace {

// What ClientVerify needs to judge a server. GetTLSConfig fills it once and hands it to the
// SSL_CTX, which deletes it when it is freed; since each SSL holds a reference to its context, the
// state outlives the ClientConfig for as long as connections remain. Handshakes on the context
// share it, so they only read it, and whatever differs per connection goes into ConnState.
struct ClientState {
  std::string server_name;
  bool skip = false;
  std::optional<FingerprintVerifier> pin;
  std::string verify_name;
  CertPool roots;
};

// Per connection: the name it dialed and why its check failed.
struct ConnState {
  std::string server_name;
  Error failure;
};

// OpenSSL runs this for its ex_data slot when the owning SSL or SSL_CTX is freed. A slot that was
// never filled arrives as null, which delete ignores.
template <class T>
void FreeOwned(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<T*>(ptr);
}

// The function-local static registers the slot once per process, even when threads race here; each
// further registration would give a different index, and data stored under the old one would not
// be found.
int ClientStateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeOwned<ClientState>);
  return index;
}

using LoaderHolder = std::shared_ptr<KeyPairLoader>;
int LoaderIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeOwned<LoaderHolder>);
  return index;
}

int ConnIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeOwned<ConnState>);
  return index;
}

// Without create this may return null. With it, the new record belongs to the SSL and is freed
// with it, so callers must not delete it.
ConnState* Conn(SSL* ssl, bool create) {
  auto* conn = static_cast<ConnState*>(SSL_get_ex_data(ssl, ConnIndex()));
  if (!conn && create) {
    conn = new ConnState();
    SSL_set_ex_data(ssl, ConnIndex(), conn);
  }
  return conn;
}

// The peer's certificates as sent, leaf first.
std::vector<X509*> PeerChain(X509_STORE_CTX* sctx) {
  // Borrowed pointers: no references are taken, so the vector is good only while the callback
  // runs.
  std::vector<X509*> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (leaf) chain.push_back(leaf);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx);
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    X509* cert = sk_X509_value(sent, i);
    // The untrusted list OpenSSL passes normally includes the leaf again; skipping it keeps the
    // leaf at index 0 only, which the pin and name checks count on.
    if (cert != leaf) chain.push_back(cert);
  }
  return chain;
}

// The usual chain check, on the kernel's clock rather than OpenSSL's.
Error StandardCheck(X509_STORE_CTX* sctx, std::string_view name, bool need_name) {
  if (need_name && name.empty())
    return Error::New("tls: either server name or skip-cert-verify must be specified");
  // Time and name must be set before X509_verify_cert, which reads both from sctx.
  X509_STORE_CTX_set_time(sctx, 0, KernelTime());
  if (need_name && !SetVerifyName(X509_STORE_CTX_get0_param(sctx), name))
    return Errorf("x509: cannot check name %s", name);
  if (X509_verify_cert(sctx) == 1) return {};
  int code = X509_STORE_CTX_get_error(sctx);
  // The reason is already in code. Entries left in the thread's error queue could make a later
  // SSL_get_error misread an unrelated call.
  ERR_clear_error();
  return ChainError(code, name);
}

// Replaces OpenSSL's whole chain verification; 1 accepts, 0 fails the handshake. The first
// configured rule wins: pin, then verify_name, then skip, then the standard check. So with both a
// pin and skip set, the pin is still enforced. The reason for a refusal is kept in ConnState for
// VerifyFailure.
int ClientVerify(X509_STORE_CTX* sctx, void* arg) {
  const auto* state = static_cast<const ClientState*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  ConnState* conn = ssl ? Conn(ssl, true) : nullptr;
  // A name given to Prepare for this connection beats the one configured on the context.
  std::string_view name = conn && !conn->server_name.empty() ? conn->server_name : state->server_name;

  Error failure;
  if (state->pin) {
    std::string_view check = state->verify_name.empty() ? name : state->verify_name;
    failure = state->pin->Verify(PeerChain(sctx), check);
  } else if (!state->verify_name.empty()) {
    failure = VerifyNamed(PeerChain(sctx), state->roots, state->verify_name);
  } else if (state->skip) {
    return 1;
  } else {
    failure = StandardCheck(sctx, name, true);
    if (failure && conn) conn->failure = failure;
    // Returns here rather than below, so that a code set by X509_verify_cert stays in sctx instead
    // of being overwritten by the generic application error.
    return failure ? 0 : 1;
  }
  if (!failure) return 1;
  if (conn) conn->failure = failure;
  X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// For client_auth kinds that want a certificate but do not check it against any authority.
int AcceptAny(X509_STORE_CTX*, void*) { return 1; }

// Client certificates have no host name to match, so only the chain and the time are checked.
int ServerVerify(X509_STORE_CTX* sctx, void*) { return StandardCheck(sctx, {}, false) ? 0 : 1; }

// Runs during each handshake, so a pair the loader has replaced takes effect without rebuilding
// the context. Returning 0 aborts the handshake.
int UseCurrentPair(SSL* ssl, void* arg) {
  auto pair = static_cast<KeyPairLoader*>(arg)->Current();
  if (!pair) return 1;  // nothing to offer: the handshake goes on without
  // The final 1 lets the call replace a pair already set on this SSL; with 0 that would be an
  // error. OpenSSL takes its own references, so pair may go away on return.
  if (SSL_use_cert_and_key(ssl, pair->Certificate(), pair->PrivateKey(), pair->Chain(), 1) != 1) {
    ERR_clear_error();
    return 0;
  }
  return 1;
}

// Null on failure, with the reason left in OpenSSL's error queue for the caller to take.
std::shared_ptr<SSL_CTX> NewContext(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Any certificate of a pool may end a chain, as with a pool of roots.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

// Builds the wire form, one length byte before each name: {"h2", "http/1.1"} becomes 02 "h2" 08
// "http/1.1", 12 bytes. The single length byte is why a name must have 1 to 255 bytes. An empty
// list leaves ALPN off.
Error SetALPN(SSL_CTX* ctx, const std::vector<std::string>& alpn) {
  if (alpn.empty()) return {};
  std::string wire;
  for (const auto& proto : alpn) {
    if (proto.empty() || proto.size() > 255) return Errorf("invalid ALPN protocol %q", proto);
    wire += static_cast<char>(proto.size());
    wire += proto;
  }
  // Returns 0 on success, unlike its neighbours.
  if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0)
    return Errorf("set ALPN: %s", TakeOpenSSLError());
  return {};
}

}  // namespace

Result<ClientConfig> GetTLSConfig(const ClientOptions& options) {
  auto state = std::make_unique<ClientState>();
  state->server_name = options.server_name;
  state->skip = options.skip_cert_verify;
  state->verify_name = options.verify_name;
  if (!options.fingerprint.empty()) {
    auto pin = NewFingerprintVerifier(options.fingerprint);
    if (!pin) return pin.error();
    state->pin = *pin;
  }
  if (options.zero_trust) {
    // Adopt takes over a reference, so one is added for it first; otherwise dropping the pool
    // would release a reference it never had.
    X509_STORE_up_ref(ZeroTrustStore());
    state->roots = CertPool::Adopt(ZeroTrustStore());
  } else {
    state->roots = GetCertPool();
  }

  auto ctx = NewContext(TLS_client_method());
  if (!ctx) return Errorf("tls: %s", TakeOpenSSLError());
  SSL_CTX_set1_cert_store(ctx.get(), state->roots.native_handle());
  // SSL_VERIFY_PEER is needed even with skip set: in SSL_VERIFY_NONE mode a client carries on
  // whatever ClientVerify returns.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), ClientVerify, state.get());
  // Ownership passes to the context here, so the error returns below free the state along with
  // ctx.
  SSL_CTX_set_ex_data(ctx.get(), ClientStateIndex(), state.release());
  if (Error err = SetALPN(ctx.get(), options.alpn)) return err;
  // Checked first because NewTLSKeyPairLoader answers two empty strings with a random pair, and a
  // client without a configured pair should present none.
  if (!options.certificate.empty() || !options.private_key.empty()) {
    auto loader = NewTLSKeyPairLoader(options.certificate, options.private_key);
    if (!loader) return loader.error();
    UseKeyPairLoader(ctx.get(), std::move(*loader));
  }
  ClientConfig config;
  config.ctx_ = std::move(ctx);
  config.server_name_ = options.server_name;
  return config;
}

// Stores the name where ClientVerify looks first. With "example.com" configured, passing
// "a.example" makes both SNI and the default check use "a.example". An IP address is still the
// name to check, though it is not sent as SNI.
Error ClientConfig::Prepare(SSL* ssl, std::string_view server_name) const {
  std::string name(server_name.empty() ? std::string_view(server_name_) : server_name);
  Conn(ssl, true)->server_name = name;
  // No SNI for addresses.
  if (!name.empty() && !IsIPLiteral(name) && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
    return Errorf("tls: server name %s: %s", name, TakeOpenSSLError());
  return {};
}

// Looks the record up without creating one, so a connection that was neither prepared nor verified
// yields no error.
Error VerifyFailure(const SSL* ssl) {
  auto* conn = static_cast<const ConnState*>(SSL_get_ex_data(ssl, ConnIndex()));
  return conn ? conn->failure : Error();
}

ClientAuth ParseClientAuthType(std::string_view text) {
  if (text == "request") return ClientAuth::Request;
  if (text == "require-any") return ClientAuth::RequireAny;
  if (text == "verify-if-given") return ClientAuth::VerifyIfGiven;
  if (text == "require-and-verify") return ClientAuth::RequireAndVerify;
  return ClientAuth::None;
}

Result<ServerConfig> GetServerTLSConfig(const ServerOptions& options) {
  auto loader = NewTLSKeyPairLoader(options.certificate, options.private_key);
  if (!loader) return loader.error();
  auto ctx = NewContext(TLS_server_method());
  if (!ctx) return Errorf("tls: %s", TakeOpenSSLError());
  UseKeyPairLoader(ctx.get(), *loader);

  // The two flags are independent: verify picks the callback, required decides whether a missing
  // certificate ends the handshake. VerifyIfGiven has only the first, RequireAny only the second,
  // Request neither.
  const bool verify =
      options.client_auth == ClientAuth::VerifyIfGiven || options.client_auth == ClientAuth::RequireAndVerify;
  const bool required =
      options.client_auth == ClientAuth::RequireAny || options.client_auth == ClientAuth::RequireAndVerify;
  if (options.client_auth == ClientAuth::None) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | (required ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), verify ? ServerVerify : AcceptAny, nullptr);
  }
  if (verify) {
    auto pool = LoadCertificates(options.client_auth_cert);
    if (!pool) return pool.error();
    SSL_CTX_set1_cert_store(ctx.get(), pool->native_handle());
    // Tell clients which authorities are accepted.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(pool->native_handle());
    // The store may also hold CRLs, for which X509_OBJECT_get0_X509 gives null.
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) SSL_CTX_add_client_CA(ctx.get(), cert);
    ERR_clear_error();
  }
  ServerConfig config;
  config.ctx_ = std::move(ctx);
  config.loader_ = std::move(*loader);
  return config;
}

// The context owns the holder, which keeps the loader alive for the raw pointer given to the
// callback. A second call replaces the earlier loader. loader must not be null, since
// UseCurrentPair dereferences it.
void UseKeyPairLoader(SSL_CTX* ctx, std::shared_ptr<KeyPairLoader> loader) {
  auto* holder = new LoaderHolder(std::move(loader));
  delete static_cast<LoaderHolder*>(SSL_CTX_get_ex_data(ctx, LoaderIndex()));
  SSL_CTX_set_ex_data(ctx, LoaderIndex(), holder);
  SSL_CTX_set_cert_cb(ctx, UseCurrentPair, holder->get());
}

}  // namespace vornik::ca
