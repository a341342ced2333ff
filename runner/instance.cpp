/*
 * Uses a Unix socket as the single-instance lock: a process that can connect to it is a later
 * launch. Claim then writes its arguments as one JSON line and reports false; otherwise it removes
 * the stale socket file and listens. Each connection passes through OnIncoming to OnLine, which
 * parses the line and calls the stored handler from the GLib main loop. Release undoes a claim and
 * should run before the process ends.
 */
#include "runner/instance.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/json.hpp>

namespace quorvex::runner {

namespace json = boost::json;

// An empty variable counts as unset. The user id in the fallback keeps users apart in the shared
// /tmp: user 1000 gets /tmp/quorvex-runner-1000.sock.
std::string Instance::SocketPath() {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) return std::string(rt) + "/quorvex-runner.sock";
  return "/tmp/quorvex-runner-" + std::to_string(::getuid()) + ".sock";
}

namespace {

// Connects to a running first instance; -1 when there is none.
int ConnectFirst(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Owned by one pending read and deleted in OnLine; handler is borrowed from the Instance, which
// must outlive the read.
struct Reading {
  Instance::Handler* handler;
  GDataInputStream* in;
  GSocketConnection* conn;
};

void OnLine(GObject* source, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<Reading*>(data);
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish(r->in, result, &length, nullptr);
  if (line) {
    boost::system::error_code ec;
    json::value v = json::parse(std::string_view(line, length), ec);
    g_free(line);
    std::vector<std::string> args;
    // Non-string items are skipped, so {"args":["a",1]} gives just "a". Valid JSON without a list
    // still calls the handler, with no arguments; broken JSON does not.
    if (!ec && v.is_object())
      if (const auto* list = v.as_object().if_contains("args"); list && list->is_array())
        for (const auto& a : list->as_array())
          if (a.is_string()) args.emplace_back(a.as_string());
    if (!ec) (*r->handler)(std::move(args));
  }
  g_object_unref(r->in);
  g_object_unref(r->conn);
  delete r;
}

gboolean OnIncoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer data) {
  // The service drops its own reference after the signal, so one is taken to keep the connection
  // open during the read.
  auto* r = new Reading{static_cast<Instance::Handler*>(data), nullptr, G_SOCKET_CONNECTION(g_object_ref(conn))};
  r->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(conn)));
  g_data_input_stream_read_line_async(r->in, G_PRIORITY_DEFAULT, nullptr, OnLine, r);
  return TRUE;
}

}  // namespace

bool Instance::Claim(const std::vector<std::string>& args, Handler on_args) {
  path_ = SocketPath();
  if (int fd = ConnectFirst(path_); fd >= 0) {
    json::array list;
    for (const auto& a : args) list.emplace_back(a);
    std::string line = json::serialize(json::object{{"args", std::move(list)}}) + "\n";
    std::size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(fd, line.data() + off, line.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Otherwise a Release here would delete the first runner's socket.
    path_.clear();
    return false;
  }
  // Nobody answers there: whatever is left is from a runner that died.
  ::unlink(path_.c_str());
  on_args_ = std::move(on_args);
  auto* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path_.c_str());
  GError* error = nullptr;
  // Creates the socket file without access for group and others; the mask is process-wide, hence
  // put back at once.
  mode_t old = ::umask(0077);
  bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                          G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  ::umask(old);
  g_object_unref(address);
  if (!ok) {
    // Still usable alone; a later launch just starts a second window.
    g_printerr("quorvex: single-instance socket %s: %s\n", path_.c_str(), error->message);
    g_error_free(error);
    g_object_unref(service);
    path_.clear();
    return true;
  }
  // The service keeps the address of on_args_, so this object must not move while it listens.
  g_signal_connect(service, "incoming", G_CALLBACK(OnIncoming), &on_args_);
  g_socket_service_start(service);
  service_ = service;
  return true;
}

void Instance::Release() {
  if (service_) {
    g_socket_service_stop(G_SOCKET_SERVICE(service_));
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
    service_ = nullptr;
  }
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace quorvex::runner
