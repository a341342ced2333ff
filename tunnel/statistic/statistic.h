// Traffic statistics. Every connection the tunnel opens is wrapped in a
// tracker that counts its bytes into its own totals and into the process-wide
// manager, which lists the live connections, keeps running totals and the
// traffic of the last second, and can close any connection by id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/net/stream.h"
#include "constant/chain.h"
#include "constant/metadata.h"

namespace vornik {
class Rule;
namespace json {
class Writer;
}
}  // namespace vornik

namespace vornik::statistic {

class Manager;
class Tracker;
using TrackerPtr = std::shared_ptr<Tracker>;

// What a dialled connection tells about itself when it is tracked.
struct ConnInfo {
  Chain chains;           // adapter names, last hop first
  Chain provider_chains;  // provider names, parallel to chains
  std::string remote_destination;
};

// One connection as reported in snapshots.
struct TrackerInfo {
  std::string UUID;
  vornik::Metadata Metadata;
  std::int64_t UploadTotal = 0;
  std::int64_t DownloadTotal = 0;
  std::chrono::system_clock::time_point Start;
  vornik::Chain Chain;
  vornik::Chain ProviderChain;
  std::string Rule;         // the matched rule's type name, "" without a rule
  std::string RulePayload;

  void WriteJson(json::Writer& w) const;
  std::string Json() const;
};

struct Snapshot {
  std::int64_t DownloadTotal = 0;
  std::int64_t UploadTotal = 0;
  std::vector<TrackerInfo> Connections;
  std::uint64_t Memory = 0;

  void WriteJson(json::Writer& w) const;
  std::string Json() const;
};

class Manager {
 public:
  Manager();
  ~Manager();  // stops sampling
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The process's manager, created on first use.
  static Manager& Default();

  void Join(TrackerPtr tracker);
  void Leave(const Tracker& tracker);
  TrackerPtr Get(std::string_view id) const;
  // Visits live trackers in no particular order until visit returns false.
  // The visitor may close trackers, this one included.
  void Range(const std::function<bool(const TrackerPtr&)>& visit) const;
  // Closes the connection with this id; false when there is none.
  bool Close(std::string_view id);

  void PushUploaded(std::int64_t n) {
    up_.temp.fetch_add(n, std::memory_order_relaxed);
    up_.total.fetch_add(n, std::memory_order_relaxed);
  }
  void PushDownloaded(std::int64_t n) {
    down_.temp.fetch_add(n, std::memory_order_relaxed);
    down_.total.fetch_add(n, std::memory_order_relaxed);
  }

  // (upload, download) bytes of the last complete second.
  std::pair<std::int64_t, std::int64_t> Now() const;
  // (upload, download) bytes since start or the last reset.
  std::pair<std::int64_t, std::int64_t> Total() const;
  // Reads the resident memory now and keeps it; a failed read keeps the last.
  std::uint64_t Memory();
  int Pid() const { return pid_; }
  // Memory as last read; totals read after the connections.
  statistic::Snapshot Snapshot() const;
  // Zeroes the six traffic counters; connections keep their own.
  void ResetStatistic();

  // Moves the bytes counted since the last tick into the last-second figures.
  // The sampler calls it every second; tests may call it by hand.
  void Tick();
  // Ticks every second on ex until Stop(). Starting again restarts it.
  void Start(net::asio::any_io_executor ex);
  // After it returns no tick runs any more. Call it while the sampler's
  // executor still exists (the destructor calls it too).
  void Stop();

 private:
  // Each direction on its own cache line: reads and writes count apart.
  struct alignas(64) Direction {
    std::atomic<std::int64_t> temp{0};
    std::atomic<std::int64_t> blip{0};
    std::atomic<std::int64_t> total{0};
  };
  struct Connections;
  struct Sampler;

  Direction up_;
  Direction down_;
  std::atomic<std::uint64_t> memory_{0};
  int pid_;
  std::unique_ptr<Connections> connections_;
  std::mutex sampler_mu_;
  std::shared_ptr<Sampler> sampler_;
};

// What every tracked connection has: its record, counters and the way out.
class Tracker {
 public:
  virtual ~Tracker() = default;
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // The random v4 UUID in its 36-character form.
  const std::string& ID() const { return id_; }
  TrackerInfo Info() const;
  void AppendToChains(std::string_view adapter);
  vornik::Chain Chains() const;
  vornik::Chain ProviderChains() const;
  const std::string& RemoteDestination() const { return metadata_.RemoteDst; }
  std::int64_t UploadTotal() const { return upload_.load(std::memory_order_relaxed); }
  std::int64_t DownloadTotal() const { return download_.load(std::memory_order_relaxed); }

  // Bytes read from the remote side (download) or written to it (upload).
  // The trackers' own reads and writes call these; so does a copy path that
  // moves data around them.
  void CountRead(std::int64_t n) {
    download_.fetch_add(n, std::memory_order_relaxed);
    if (push_) manager_->PushDownloaded(n);
  }
  void CountWritten(std::int64_t n) {
    upload_.fetch_add(n, std::memory_order_relaxed);
    if (push_) manager_->PushUploaded(n);
  }

  // Leaves the manager, then closes the wrapped connection.
  virtual void Close() = 0;

 protected:
  Tracker(Manager& manager, const ConnInfo& conn, Metadata metadata, const Rule* rule, std::int64_t upload,
          std::int64_t download, bool push_to_manager);
  Manager& manager() const { return *manager_; }

 private:
  Manager* manager_;
  bool push_;
  std::string id_;
  Metadata metadata_;
  std::chrono::system_clock::time_point start_;
  std::string rule_;
  std::string rule_payload_;
  mutable std::mutex chains_mu_;  // AppendToChains races snapshots
  vornik::Chain chain_;
  vornik::Chain provider_chain_;
  std::atomic<std::int64_t> upload_;
  std::atomic<std::int64_t> download_;
};

// A tracked stream connection; itself a Stream that relays read and write
// to the wrapped one and counts what they moved.
class TCPTracker final : public net::Stream, public Tracker, public std::enable_shared_from_this<TCPTracker> {
 public:
  TCPTracker(net::StreamPtr conn, const ConnInfo& info, Manager& manager, Metadata metadata, const Rule* rule,
             std::int64_t upload, std::int64_t download, bool push_to_manager);

  const net::StreamPtr& Wrapped() const { return conn_; }

  executor_type get_executor() override { return conn_->get_executor(); }
  void AsyncReadSome(net::asio::mutable_buffer buffer, net::IoHandler handler) override;
  void AsyncWriteSome(std::span<const net::asio::const_buffer> buffers, net::IoHandler handler) override;
  void ShutdownWrite() override { conn_->ShutdownWrite(); }
  void Close() override;
  SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  SocketAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  void SetReadDeadline(net::Deadline d) override { conn_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { conn_->SetWriteDeadline(d); }

 private:
  net::StreamPtr conn_;
};

// A tracked datagram flow. The tunnel reports every datagram it reads or
// writes through CountRead and CountWritten; close ends the flow.
class UDPTracker final : public Tracker {
 public:
  UDPTracker(std::function<void()> close, const ConnInfo& info, Manager& manager, Metadata metadata,
             const Rule* rule, std::int64_t upload, std::int64_t download, bool push_to_manager);
  void Close() override;

 private:
  std::function<void()> close_;
};

// Wrap a freshly dialled connection and join the manager. The metadata's
// RemoteDst becomes the connection's remote destination; positive initial
// counts (early data already forwarded) reach the manager when pushing.
std::shared_ptr<TCPTracker> NewTCPTracker(net::StreamPtr conn, const ConnInfo& info, Manager& manager,
                                          Metadata metadata, const Rule* rule, std::int64_t upload,
                                          std::int64_t download, bool push_to_manager);
std::shared_ptr<UDPTracker> NewUDPTracker(std::function<void()> close, const ConnInfo& info, Manager& manager,
                                          Metadata metadata, const Rule* rule, std::int64_t upload,
                                          std::int64_t download, bool push_to_manager);


}  // namespace vornik::statistic
