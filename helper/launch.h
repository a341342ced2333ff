// Starting core as the calling user with only the network rights it needs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "helper/fd.h"

namespace quorvex::helper {

// Who is asking, as the kernel saw it when they connected.
struct Caller {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

struct LaunchPlan {
  int program = -1;  // the verified file, executed by descriptor
  std::string name;  // argv[0]
  std::string arg;   // the one argument
  Caller as;
  std::vector<std::string> env;  // "KEY=value", the whole environment
  std::string workdir;
};

struct Launched {
  pid_t pid = 0;
  Fd pidfd;   // refers to this process only, even after its id is reused
  Fd stderr;  // read end of its error output
};

// Forks and executes; fails with the reason and the step that failed when
// the program could not be started. The child runs in a session of its own
// (so that the helper's end does not reach it), with only CAP_NET_ADMIN,
// CAP_NET_RAW and CAP_NET_BIND_SERVICE, raised as ambient capabilities and
// also the whole bounding set, and no way to gain more (no_new_privs).
vornik::Result<Launched> Launch(const LaunchPlan& plan);

// Signals the process behind pidfd; a process already ended is no failure.
void Signal(int pidfd, int signal);
// Reaps the process if it has ended; true once it has.
bool Reap(int pidfd);

}  // namespace quorvex::helper
