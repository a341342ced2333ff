// OpenSSH's sshd as a test peer: our own instance on a loopback port with a
// generated ed25519 host key, the user's ed25519 key (under a passphrase)
// as the only way in, and TCP forwarding allowed. No system sshd is touched.
#pragma once

#include <memory>
#include <string>

#include "tests/adapter/outbound/proxy_peers.h"

namespace vornik::ssh::test {

inline constexpr char kSshPassphrase[] = "open sesame";

struct SshKeys {
  std::string host_public;  // "ssh-ed25519 AAAA..."
  std::string user_key_file;  // the private key; ".pub" next to it
};

// Logs (stderr) at VERBOSE: one "Accepted publickey" per login.
std::unique_ptr<outbound::test::Program> StartSshd(SshKeys& keys);

// Ends every session: sshd serves each connection in a child process of its
// own, and those go; the listener stays.
void DropSessions(const outbound::test::Program& sshd);

std::string ReadFile(const std::string& path);
// The account the tests log in as: the one running them.
std::string UserName();

}  // namespace vornik::ssh::test
