// core behind the window: started over the control channel as the UI starts
// it, with the profile loaded and the controller on loopback with a fresh
// secret. Every channel request runs on one worker thread, never on the GTK
// thread; results come back through the callbacks given, on the GTK thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/channel.h"

namespace quorvex::runner {

namespace fs = std::filesystem;

struct Running {
  std::string controller;  // http://127.0.0.1:PORT
  std::string secret;
  int mixed_port = 0;
  std::string profile;  // the file loaded, "" for the built-in profile
  std::string warning;  // why the wanted profile did not load, if it did not
  int core_pid = 0;
};

class CoreHost {
 public:
  CoreHost(fs::path core, fs::path home);
  ~CoreHost();

  // Starts core and loads the profile (a file, or nullopt for the last one
  // used, else the built-in one). done gets the running state or a failure.
  void Start(std::optional<std::string> profile, std::function<void(std::optional<Running>, std::string)> done);
  // Loads another profile file into the running core.
  void Load(std::string profile, std::function<void(std::optional<Running>, std::string)> done);
  // "rule", "global" or "direct".
  void SetMode(std::string mode);
  // Stops the listeners and the kernel, closes the channel and waits for core
  // to end. Blocks; done runs on the GTK thread afterwards.
  void Stop(std::function<void()> done);

 private:
  void Post(std::function<void()> task);
  void Loop();
  std::optional<Running> LoadOn(const std::optional<std::string>& profile, std::string& error);

  fs::path core_, home_;
  std::string secret_;
  int controller_port_ = 0;
  client::CoreLauncher launcher_;
  std::unique_ptr<client::Channel> channel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  std::thread worker_;
};

// Runs fn on the GTK thread.
void OnGtk(std::function<void()> fn);

}  // namespace quorvex::runner
