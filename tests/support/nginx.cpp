/*
 * Runs a private nginx for a test: the constructor writes a configuration into a fresh directory
 * and starts the server on a free loopback port. Put fills the served directory, Url names a file
 * in it, and Hits parses the access log back into records. The log format in the constructor and
 * the parser in Hits have to agree on the fields and their order.
 */
#include "tests/support/nginx.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vornik::test {

namespace fs = std::filesystem;

Nginx::Nginx(std::string extra) {
  static int counter = 0;
  // The counter keeps several servers of one process apart, the process id those of parallel runs.
  dir_ = fs::temp_directory_path() / ("nginx-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  root_ = dir_ / "www";
  fs::remove_all(dir_);
  fs::create_directories(root_);
  fs::create_directories(dir_ / "tmp");
  std::string bin = FindProgram("nginx");
  // Leaves server_ empty, which Running reports as false.
  if (bin.empty()) return;
  port_ = FreePort();
  const std::string d = dir_.string();
  // Without daemon and master process the spawned process is the server itself, so ending it ends
  // nginx.
  std::ofstream(dir_ / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d
                                     << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n"
                                     << "events { worker_connections 256; }\n"
                                     << "http {\n"
                                     << "  client_body_temp_path " << d << "/tmp;\n  proxy_temp_path " << d
                                     << "/tmp;\n  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path " << d
                                     << "/tmp;\n  scgi_temp_path " << d << "/tmp;\n"
                                     << "  log_format t '$status\\t$uri\\t$http_if_none_match\\t$http_authorization\\t"
                                        "$http_user_agent';\n"
                                     << "  access_log " << d << "/access.log t;\n"
                                     << "  default_type application/octet-stream;\n"
                                     << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root_.string()
                                     << ";\n" << extra << "\n  }\n}\n";
  server_.emplace(Process::Spawn({bin, "-c", (dir_ / "nginx.conf").string(), "-p", d, "-e", d + "/error.log"}));
  // A server that does not open its port in time is killed, and Running is false.
  if (!WaitListening(port_)) server_.reset();
}

Nginx::~Nginx() {
  // The server goes first, so it no longer writes into the directory being removed.
  server_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Nginx::Put(const std::string& name, const std::string& content) const {
  fs::path p = root_ / name;
  fs::create_directories(p.parent_path());
  // Written beside and renamed: nginx never serves half a file.
  fs::path tmp = p;
  tmp += ".part";
  std::ofstream(tmp, std::ios::binary) << content;
  fs::rename(tmp, p);
}

std::string Nginx::Url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::vector<Nginx::Hit> Nginx::Hits() const {
  std::vector<Hit> out;
  std::ifstream in(dir_ / "access.log");
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    // nginx logs an absent header as a dash, which becomes an empty string.
    for (std::string part; std::getline(ss, part, '\t');) f.push_back(part == "-" ? "" : part);
    // A line with fewer fields is padded, so the indexing below stays in range.
    f.resize(5);
    out.push_back({std::atoi(f[0].c_str()), f[1], f[2], f[3], f[4]});
  }
  return out;
}

std::vector<Nginx::Hit> Nginx::HitsFor(const std::string& uri) const {
  std::vector<Hit> out;
  for (auto& h : Hits())
    if (h.uri == uri) out.push_back(std::move(h));
  return out;
}

}  // namespace vornik::test
