// Points the desktop's proxy settings (GNOME, through GSettings) at the
// mixed port, and puts the user's own settings back afterwards. What they
// were is kept in a file until restored, so a crash does not lose them.
#pragma once

#include <filesystem>

namespace quorvex::runner {

class SystemProxy {
 public:
  explicit SystemProxy(std::filesystem::path saved_file) : saved_(std::move(saved_file)) {}

  // False where the desktop has no such settings.
  static bool Available();
  bool On() const { return on_; }
  // Saves the current settings (once) and sets a manual proxy on loopback.
  bool Enable(int port);
  // Restores what Enable saved; also after a crash of an earlier run.
  void Restore();

 private:
  std::filesystem::path saved_;
  bool on_ = false;
};

}  // namespace quorvex::runner
