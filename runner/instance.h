// One runner per user session: the first one listens on a socket of the
// user's runtime directory; a later launch hands its arguments over there
// and exits.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quorvex::runner {

class Instance {
 public:
  using Handler = std::function<void(std::vector<std::string> args)>;

  // True when this process is the first: it then listens and calls on_args
  // (on the GTK thread) with each later launch's arguments. False when
  // another runner took the arguments over.
  bool Claim(const std::vector<std::string>& args, Handler on_args);
  void Release();
  static std::string SocketPath();

 private:
  std::string path_;
  void* service_ = nullptr;  // GSocketService
  Handler on_args_;
};

}  // namespace quorvex::runner
