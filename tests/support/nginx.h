// nginx on 127.0.0.1 serving a directory the test fills, with entity tags,
// 304 answers and an access log the test can read (status, URI, the
// conditional and authorisation headers and the User-Agent of each request).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace vornik::test {

class Nginx {
 public:
  // extra: more server-block directives ("location = /moved { return 302 /a; }").
  explicit Nginx(std::string extra = {});
  ~Nginx();
  // False when nginx is not installed (the test should skip).
  bool Running() const { return server_.has_value(); }

  void Put(const std::string& name, const std::string& content) const;
  std::string Url(const std::string& name) const;
  std::uint16_t Port() const { return port_; }
  const std::filesystem::path& Root() const { return root_; }

  struct Hit {
    int status = 0;
    std::string uri, if_none_match, authorization, user_agent;
  };
  // Every request logged so far, oldest first.
  std::vector<Hit> Hits() const;
  // Requests for this URI ("/a.yaml").
  std::vector<Hit> HitsFor(const std::string& uri) const;

 private:
  std::filesystem::path dir_, root_;
  std::uint16_t port_ = 0;
  std::optional<Process> server_;
};

}  // namespace vornik::test
