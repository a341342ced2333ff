/*
 * Implements the trackers that wrap a connection, count its traffic and report it. The New
 * functions build a tracker in a shared pointer and join it to the manager; from then on a
 * TCPTracker forwards each read and write with its handler wrapped in Counted, which adds the
 * bytes moved before passing the result on. Close undoes the join first and then ends the
 * connection or flow. Info copies a tracker's state into a plain record that can be written as
 * JSON without touching the tracker again.
 */
#include <openssl/rand.h>

#include <ctime>
#include <random>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>

#include "common/json.h"
#include "common/timefmt.h"
#include "common/uuid.h"
#include "constant/rule.h"
#include "tunnel/statistic/statistic.h"

namespace vornik::statistic {

namespace detail {

// Completes a read or write of a TCPTracker: counts the bytes, then hands
// the result on. It keeps the tracker alive while the operation is pending
// and answers for the caller's executor and cancellation slot. Its memory
// comes from Asio's per-thread recycling allocator, so counting allocates
// nothing once an I/O thread is warm.
template <bool Read>
struct Counted {
  std::shared_ptr<TCPTracker> self;
  net::IoHandler inner;

  // Counting comes before the caller's handler, so a handler that looks at the totals already sees
  // its own bytes.
  void operator()(net::error_code ec, std::size_t n) {
    // Bytes moved count even when the same completion reports a failure.
    if (n != 0) {
      if constexpr (Read) {
        self->CountRead(static_cast<std::int64_t>(n));
      } else {
        self->CountWritten(static_cast<std::int64_t>(n));
      }
    }
    std::move(inner)(ec, n);
  }

  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return inner.get_cancellation_slot(); }
};

}  // namespace detail

}  // namespace vornik::statistic

// Asio finds a handler's executor through this trait. Counted has no executor of its own, so
// without the specialization Asio would fall back to the candidate and the caller's handler could
// run off its strand. It stands outside the namespace above because a specialization must be
// declared in a namespace enclosing the template.
template <bool Read, class Candidate>
struct boost::asio::associated_executor<vornik::statistic::detail::Counted<Read>, Candidate> {
  using type = typename associated_executor<vornik::net::IoHandler, Candidate>::type;
  static type get(const vornik::statistic::detail::Counted<Read>& h, const Candidate& c = Candidate()) noexcept {
    return associated_executor<vornik::net::IoHandler, Candidate>::get(h.inner, c);
  }
};

namespace vornik::statistic {

void TrackerInfo::WriteJson(json::Writer& w) const {
  auto chain = [&](const char* key, const vornik::Chain& c) {
    w.Key(key).BeginArray();
    for (const auto& name : c) w.String(name);
    w.EndArray();
  };
  w.BeginObject();
  w.Key("id").String(UUID);
  w.Key("metadata");
  Metadata.WriteJson(w);
  w.Key("upload").Int(UploadTotal);
  w.Key("download").Int(DownloadTotal);
  w.Key("start").String(RFC3339Nano(Start));
  chain("chains", Chain);
  chain("providerChains", ProviderChain);
  w.Key("rule").String(Rule);
  w.Key("rulePayload").String(RulePayload);
  w.EndObject();
}

std::string TrackerInfo::Json() const {
  std::string out;
  json::Writer w(out);
  WriteJson(w);
  return out;
}

// Initial counts are in the tracker's own totals in either case, but reach the manager only when
// pushing and positive: upload 517 and download 0 add 517 to the manager's upload alone. The rule
// is read here and its texts copied, so the pointer need not outlive the constructor.
Tracker::Tracker(Manager& manager, const ConnInfo& conn, Metadata metadata, const Rule* rule, std::int64_t upload,
                 std::int64_t download, bool push_to_manager)
    : manager_(&manager),
      push_(push_to_manager),
      id_(NewUUID()),
      metadata_(std::move(metadata)),
      start_(std::chrono::system_clock::now()),
      chain_(conn.chains),
      provider_chain_(conn.provider_chains),
      upload_(upload),
      download_(download) {
  metadata_.RemoteDst = conn.remote_destination;
  if (push_) {
    if (upload > 0) manager.PushUploaded(upload);
    if (download > 0) manager.PushDownloaded(download);
  }
  if (rule) {
    rule_ = std::string(ToString(rule->RuleType()));
    rule_payload_ = rule->Payload();
  }
}

// The two totals are loaded one after the other, so traffic in between may show in only one of
// them. Just the chains need the lock: the other copied members do not change after construction.
TrackerInfo Tracker::Info() const {
  TrackerInfo info;
  info.UUID = id_;
  info.Metadata = metadata_;
  info.UploadTotal = UploadTotal();
  info.DownloadTotal = DownloadTotal();
  info.Start = start_;
  {
    std::lock_guard lock(chains_mu_);
    info.Chain = chain_;
    info.ProviderChain = provider_chain_;
  }
  info.Rule = rule_;
  info.RulePayload = rule_payload_;
  return info;
}

void Tracker::AppendToChains(std::string_view adapter) {
  std::lock_guard lock(chains_mu_);
  chain_.emplace_back(adapter);
}

vornik::Chain Tracker::Chains() const {
  std::lock_guard lock(chains_mu_);
  return chain_;
}

vornik::Chain Tracker::ProviderChains() const {
  std::lock_guard lock(chains_mu_);
  return provider_chain_;
}

TCPTracker::TCPTracker(net::StreamPtr conn, const ConnInfo& info, Manager& manager, Metadata metadata,
                       const Rule* rule, std::int64_t upload, std::int64_t download, bool push_to_manager)
    : Tracker(manager, info, std::move(metadata), rule, upload, download, push_to_manager), conn_(std::move(conn)) {}

// shared_from_this() needs a shared_ptr that already owns the tracker and throws std::bad_weak_ptr
// without one, so create trackers through NewTCPTracker.
void TCPTracker::AsyncReadSome(net::asio::mutable_buffer buffer, net::IoHandler handler) {
  conn_->AsyncReadSome(buffer, net::IoHandler(detail::Counted<true>{shared_from_this(), std::move(handler)}));
}

void TCPTracker::AsyncWriteSome(std::span<const net::asio::const_buffer> buffers, net::IoHandler handler) {
  conn_->AsyncWriteSome(buffers, net::IoHandler(detail::Counted<false>{shared_from_this(), std::move(handler)}));
}

// The caller must hold its own reference during the call. Leave drops the manager's, and if that
// were the last one the tracker would be destroyed before conn_ is closed. Manager::Close and
// Range both hold one.
void TCPTracker::Close() {
  manager().Leave(*this);
  conn_->Close();
}

UDPTracker::UDPTracker(std::function<void()> close, const ConnInfo& info, Manager& manager, Metadata metadata,
                       const Rule* rule, std::int64_t upload, std::int64_t download, bool push_to_manager)
    : Tracker(manager, info, std::move(metadata), rule, upload, download, push_to_manager),
      close_(std::move(close)) {}

// Needs a reference held by the caller for the same reason as TCPTracker::Close. An empty callback
// is allowed; a set one runs on every call, not just the first.
void UDPTracker::Close() {
  manager().Leave(*this);
  if (close_) close_();
}

std::shared_ptr<TCPTracker> NewTCPTracker(net::StreamPtr conn, const ConnInfo& info, Manager& manager,
                                          Metadata metadata, const Rule* rule, std::int64_t upload,
                                          std::int64_t download, bool push_to_manager) {
  auto t = std::make_shared<TCPTracker>(std::move(conn), info, manager, std::move(metadata), rule, upload, download,
                                        push_to_manager);
  // Joining waits until make_shared has returned, since the manager stores a shared_ptr and none
  // exists while the constructor runs. From here other threads can find the tracker and close it.
  manager.Join(t);
  return t;
}

std::shared_ptr<UDPTracker> NewUDPTracker(std::function<void()> close, const ConnInfo& info, Manager& manager,
                                          Metadata metadata, const Rule* rule, std::int64_t upload,
                                          std::int64_t download, bool push_to_manager) {
  auto t = std::make_shared<UDPTracker>(std::move(close), info, manager, std::move(metadata), rule, upload,
                                        download, push_to_manager);
  manager.Join(t);
  return t;
}

}  // namespace vornik::statistic
