// The device and the system's routing around it: the platform half of the
// TUN, behind a small interface so the stack never sees a system call.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.h"
#include "listener/tun/options.h"

namespace vornik::tun {

// An open TUN device: packets in and out of fd. Closing the descriptor
// removes the device, its addresses and every route through it.
class Device {
 public:
  static Result<std::unique_ptr<Device>> Open(Options& options);  // fills options.name
  ~Device();
  int Fd() const { return fd_; }
  int Index() const { return index_; }
  const std::string& Name() const { return name_; }

 private:
  Device(int fd, int index, std::string name) : fd_(fd), index_(index), name_(std::move(name)) {}
  int fd_;
  int index_;
  std::string name_;
};

// Addresses, MTU and link state of the device.
Error ConfigureDevice(const Device& device, const Options& options);

// Our policy rules and the routing table that sends traffic into the device.
// Sockets carrying mark bypass the device.
class RouteSet {
 public:
  static Result<std::unique_ptr<RouteSet>> Install(const Device& device, const Options& options, int mark);
  ~RouteSet();  // removes the rules; the routes go with the device

 private:
  explicit RouteSet(std::uint32_t first_priority) : first_(first_priority) {}
  std::uint32_t first_;
};

// Deletes rules at our priorities that a process which died left behind.
void RemoveStaleRules(std::uint32_t first_priority);

// The interface of the main table's default route; "" when there is none.
std::string DefaultInterfaceName();
// The interface that has ip as one of its addresses; "" when none has.
std::string InterfaceOwning(const IpAddr& ip);

// Watches the routing tables; calls back with the default interface after
// every change (the same name again included). Stops when destroyed.
class RouteMonitor {
 public:
  using Callback = std::function<void(const std::string& default_interface)>;
  static Result<std::shared_ptr<RouteMonitor>> Start(boost::asio::any_io_executor ex, Callback callback);
  virtual ~RouteMonitor() = default;
  virtual void Close() = 0;
};

}  // namespace vornik::tun
