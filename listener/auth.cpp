/*
 * Checks names and passwords against a table in memory and keeps the current checker in a store
 * where it can be swapped at run time. The table does not change once built, so new users mean a
 * new authenticator set in the store. Both an empty user list and an unset store give a null
 * pointer, which callers must test for.
 */
#include "listener/auth.h"

#include <map>
#include <mutex>

#include <openssl/crypto.h>

namespace vornik {
namespace {

class InMemoryAuthenticator final : public Authenticator {
 public:
  explicit InMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      // For a repeated name the last password wins, but the name is listed once, at its first
      // place.
      if (passwords_.insert_or_assign(u.username, u.password).second) names_.push_back(u.username);
    }
  }
  bool Verify(std::string_view user, std::string_view password) const override {
    auto it = passwords_.find(user);
    if (it == passwords_.end()) return false;
    // Constant time over the password, so timing does not reveal a prefix.
    const std::string& want = it->second;
    // The lengths must match first, as CRYPTO_memcmp reads the same count from both sides.
    return want.size() == password.size() && CRYPTO_memcmp(want.data(), password.data(), want.size()) == 0;
  }
  std::vector<std::string> Users() const override { return names_; }

 private:
  std::map<std::string, std::string, std::less<>> passwords_;
  std::vector<std::string> names_;
};

class AlwaysValidAuthenticator final : public Authenticator {
 public:
  bool Verify(std::string_view, std::string_view) const override { return true; }
  std::vector<std::string> Users() const override { return {}; }
};

class ReplaceableStore final : public AuthStore {
 public:
  explicit ReplaceableStore(AuthenticatorPtr a) : a_(std::move(a)) {}
  AuthenticatorPtr Authenticator() const override {
    std::lock_guard lock(mu_);
    // The copy made under the lock keeps the authenticator alive for its caller even if it is
    // replaced meanwhile.
    return a_;
  }
  void SetAuthenticator(AuthenticatorPtr a) override {
    std::lock_guard lock(mu_);
    a_ = std::move(a);
  }

 private:
  mutable std::mutex mu_;
  AuthenticatorPtr a_;
};

class NilStore final : public AuthStore {
 public:
  AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(AuthenticatorPtr) override {}
};

}  // namespace

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<InMemoryAuthenticator>(users);
}

AuthenticatorPtr AlwaysValid() {
  static const AuthenticatorPtr always = std::make_shared<AlwaysValidAuthenticator>();
  return always;
}

AuthStorePtr NewAuthStore(AuthenticatorPtr authenticator) {
  return std::make_shared<ReplaceableStore>(std::move(authenticator));
}

const AuthStorePtr& DefaultAuthStore() {
  static const AuthStorePtr* store = new AuthStorePtr(NewAuthStore(nullptr));
  return *store;
}

const AuthStorePtr& NilAuthStore() {
  static const AuthStorePtr* store = new AuthStorePtr(std::make_shared<NilStore>());
  return *store;
}

}  // namespace vornik
