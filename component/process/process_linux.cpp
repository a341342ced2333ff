// Linux: the kernel's socket diagnostics (NETLINK_SOCK_DIAG) give the socket
// with its inode and uid; the /proc file tables give the process holding that
// inode; /proc/PID/exe gives its executable.
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "component/process/system.h"
#include "component/process/table.h"

namespace vornik::process::detail {
namespace {

constexpr std::uint8_t kTcpEstablished = 1;  // TCP_ESTABLISHED in the kernel's numbering

Error Errno(const char* what, int err) {
  return Error::FromCode(std::error_code(err, std::system_category()), Sprintf("%s: %s", what, std::strerror(err)));
}

// Closes the descriptor on every return path of its scope. Copying is deleted because two owners
// would close the same number twice. A negative value is accepted, so a failed socket() can be
// wrapped first and tested afterwards.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int OpenDiagSocket() { return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

// Every socket of one family and protocol bound to this local port. The
// kernel filters by port, so the answer stays small on a busy machine.
Result<std::vector<SocketRow>> DumpSockets(int family, bool tcp, std::uint16_t port) {
  Fd fd(OpenDiagSocket());
  if (fd.get() < 0) return Errno("netlink socket", errno);
  // Two seconds without a reply make recv fail instead of blocking the thread for good.
  timeval timeout{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  // sport >= port && sport <= port; a failed test jumps past the end (reject).
  struct Request {
    // The four members go out as one netlink message, so they must lie in this order without gaps:
    // header, request, then the attribute header directly before its filter program.
    nlmsghdr header;
    inet_diag_req_v2 req;
    nlattr bytecode_attr;
    inet_diag_bc_op ops[4];
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.header.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<std::uint8_t>(family);
  msg.req.sdiag_protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
  // A bit mask with one bit per state number: 1u << 1 is 2, established only. UDP asks for every
  // state, since an unconnected socket would not be listed as established.
  msg.req.idiag_states = tcp ? (1u << kTcpEstablished) : ~0u;
  msg.bytecode_attr.nla_len = NLA_HDRLEN + sizeof msg.ops;
  msg.bytecode_attr.nla_type = INET_DIAG_REQ_BYTECODE;
  // Each test takes two 4-byte ops, the second carrying the port in host order. Jumps are
  // relative: success moves 8 bytes to the next pair, and failure moves 20 from offset 0 or 12
  // from offset 8, both to 20, beyond the 16-byte program, which rejects. Passing both tests lands
  // exactly on 16, which accepts.
  msg.ops[0] = {INET_DIAG_BC_S_GE, 8, 20};
  msg.ops[1] = {0, 0, port};
  msg.ops[2] = {INET_DIAG_BC_S_LE, 8, 12};
  msg.ops[3] = {0, 0, port};
  // Padding between the members would break the layout the kernel parses; 16 is the four ops of 4
  // bytes.
  static_assert(sizeof(Request) == sizeof(nlmsghdr) + sizeof(inet_diag_req_v2) + NLA_HDRLEN + 16);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Errno("netlink send", errno);
  }

  std::vector<SocketRow> rows;
  alignas(nlmsghdr) char buf[16384];
  // A dump may span several datagrams with several messages in each, so receiving goes on until
  // NLMSG_DONE or an error; rows collected before an error are dropped.
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("netlink receive", errno);
    }
    if (n == 0) return Error::New("netlink receive: connection closed");
    const std::size_t size = static_cast<std::size_t>(n);
    std::size_t next = 0;
    for (std::size_t off = 0; off + sizeof(nlmsghdr) <= size; off = next) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf + off);
      // A length below the header size could keep the walk from advancing, and one beyond the
      // remaining bytes would read past the data. Either abandons the rest of this datagram.
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - off) break;
      // Computed before the type checks so that their continue still advances. Messages start on
      // 4-byte boundaries: a length of 70 moves on by 72.
      next = off + NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_type == NLMSG_DONE) return rows;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Error::New("netlink: truncated error");
        // The kernel sends the error number negated, so the sign is turned back for the message.
        return Errno("sock_diag", -e->error);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      SocketRow row;
      // idiag_src is four 32-bit words in network order. An IPv4 address fills just the first, and
      // copying bytes keeps the order whatever the host's endianness.
      if (d->idiag_family == AF_INET) {
        std::uint8_t b[4];
        std::memcpy(b, d->id.idiag_src, 4);
        row.local = IpAddr::V4({b[0], b[1], b[2], b[3]});
      } else {
        std::array<std::uint8_t, 16> b;
        std::memcpy(b.data(), d->id.idiag_src, 16);
        row.local = IpAddr::V6(b);
      }
      row.port = ntohs(d->id.idiag_sport);
      row.established = d->idiag_state == kTcpEstablished;
      row.owner = d->idiag_inode;
      row.uid = d->idiag_uid;
      rows.push_back(row);
    }
  }
}

// Whether the process's descriptor table holds socket:[inode].
bool HoldsSocket(int proc_fd, const char* pid, std::string_view link) {
  std::string fd_dir = std::string(pid) + "/fd";
  int dfd = ::openat(proc_fd, fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;  // gone, or not ours to read
  // On success the DIR owns dfd and closedir closes it; on failure it is still ours to close.
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    ::close(dfd);
    return false;
  }
  bool found = false;
  char target[64];
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // readlinkat adds no terminator, hence the comparison by length and bytes. The longest link
    // wanted, "socket:[4294967295]", has 19 characters, so a target cut off at 64 cannot match by
    // mistake.
    ssize_t n = ::readlinkat(dfd, e->d_name, target, sizeof target);
    if (n == static_cast<ssize_t>(link.size()) && std::memcmp(target, link.data(), link.size()) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// /proc also lists entries such as "self" and "net". Accepting digits alone, and no empty name,
// keeps std::stoul from throwing on what passes.
bool IsPid(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// The process holding the socket. Processes of the socket's owner are
// searched first: a socket almost always belongs to the user who made it.
Result<std::uint32_t> PidOfInode(std::uint32_t inode, std::uint32_t uid) {
  std::string link = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return Errno("open /proc", errno);
  int proc_fd = ::dirfd(proc);
  std::vector<std::string> others;
  std::optional<std::uint32_t> pid;
  while (dirent* e = ::readdir(proc)) {
    if (!IsPid(e->d_name)) continue;
    struct stat st;
    // The process may have exited since readdir returned its name; that is no reason to stop the
    // search.
    if (::fstatat(proc_fd, e->d_name, &st, 0) != 0) continue;
    if (st.st_uid != uid) {
      // The name is copied because a later readdir may overwrite the entry.
      others.emplace_back(e->d_name);
      continue;
    }
    if (HoldsSocket(proc_fd, e->d_name, link)) {
      pid = static_cast<std::uint32_t>(std::stoul(e->d_name));
      break;
    }
  }
  // Second pass, over processes of other users, for instance when a socket was handed to a process
  // running under another uid. Skipped once the first pass has found a pid.
  for (std::size_t i = 0; !pid && i < others.size(); ++i) {
    if (HoldsSocket(proc_fd, others[i].c_str(), link)) pid = static_cast<std::uint32_t>(std::stoul(others[i]));
  }
  ::closedir(proc);
  if (!pid) return ErrNotFound;
  return *pid;
}

// readlink does not report truncation, so a result that fills the buffer counts as possibly cut
// and is read again at double size: a 256-character path fails the test at 256 and fits at 512.
Result<std::string> ExecutablePath(std::uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
    if (n < 0) return Errno(link.c_str(), errno);
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

// Opens a diagnostics socket and closes it again, so a system that refuses one is noticed before
// any lookup depends on it.
Error Initialize() {
  Fd fd(OpenDiagSocket());
  if (fd.get() < 0) return Errno("netlink socket for sock_diag", errno);
  return {};
}

Result<Owner> LookupOwner(bool tcp, const IpAddr& src, std::uint16_t port) {
  IpAddr ip = src.Unmap();
  bool v4 = ip.Is4() || !ip.Valid();
  auto rows = DumpSockets(v4 ? AF_INET : AF_INET6, tcp, port);
  if (!rows) return rows.error();
  // row points into the dumped vector, so rows, and rows6 below, must stay alive and unchanged
  // until the final return.
  const SocketRow* row = MatchRow(*rows, tcp, ip, port);
  // IPv4 traffic also reaches dual-stack IPv6 sockets (as ::ffff:a.b.c.d, or
  // on the :: wildcard); they are listed with IPv6.
  Result<std::vector<SocketRow>> rows6 = std::vector<SocketRow>{};
  if (!row && v4) {
    rows6 = DumpSockets(AF_INET6, tcp, port);
    if (!rows6) return rows6.error();
    row = MatchRow(*rows6, tcp, ip, port);
  }
  // Inode 0: a socket no descriptor holds any more.
  if (!row || row->owner == 0) return ErrNotFound;

  auto pid = PidOfInode(row->owner, row->uid);
  if (!pid) return pid.error();
  auto path = ExecutablePath(*pid);
  if (!path) return path.error();
  return Owner{row->uid, *pid, std::move(*path)};
}

}  // namespace vornik::process::detail
