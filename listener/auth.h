// The users the local ports accept, and the stores listeners read them from.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vornik {

struct AuthUser {
  std::string username;
  std::string password;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual bool Verify(std::string_view user, std::string_view password) const = 0;
  virtual std::vector<std::string> Users() const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// nullptr for an empty list.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);
// Accepts everything and lists nobody.
AuthenticatorPtr AlwaysValid();

class AuthStore {
 public:
  virtual ~AuthStore() = default;
  virtual AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(AuthenticatorPtr authenticator) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

AuthStorePtr NewAuthStore(AuthenticatorPtr authenticator);
// The store of the single-port listeners (the profile's "authentication").
const AuthStorePtr& DefaultAuthStore();
// Always none; setting is ignored.
const AuthStorePtr& NilAuthStore();

}  // namespace vornik
