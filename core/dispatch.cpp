/*
 * Looks up each request's method in a fixed table, runs it, and turns an exception that escapes it
 * into a reply. HandleAction builds a Call holding the request's id, name, data and failure form,
 * and hands it to the method. The method either answers through Reply or takes a continuation from
 * Defer and answers later. Both set answered_, which keeps Fail from sending a second answer.
 * Direct replies are awaited through Channel::Send, while deferred ones go through Channel::Post
 * because nothing is left to await them.
 */
#include "core/dispatch.h"

#include <array>
#include <atomic>
#include <memory>

#include "core/methods.h"
#include "log/log.h"

namespace vornik::core {
namespace {

using F = FailureForm;
// The last column sets what the caller receives when the method throws, so it has to suit what the
// UI expects from that method. Only getConfig uses Rejected, so only there does an escaped
// exception give code -1.
constexpr std::array kMethods = {
    MethodEntry{"initTollan", DataKind::String, methods::InitTollan, F::False},
    MethodEntry{"getIsInit", DataKind::Any, methods::GetIsInit, F::False},
    MethodEntry{"setupConfig", DataKind::String, methods::SetupConfig, F::Text},
    MethodEntry{"updateConfig", DataKind::String, methods::UpdateConfig, F::Text},
    MethodEntry{"validateConfig", DataKind::String, methods::ValidateConfig, F::Text},
    MethodEntry{"getConfig", DataKind::String, methods::GetConfig, F::Rejected},
    MethodEntry{"setState", DataKind::String, methods::SetState, F::False},
    MethodEntry{"startListener", DataKind::Any, methods::StartListener, F::False},
    MethodEntry{"stopListener", DataKind::Any, methods::StopListener, F::False},
    MethodEntry{"shutdown", DataKind::Any, methods::Shutdown, F::False},
    MethodEntry{"getTraffic", DataKind::Any, methods::GetTraffic, F::Empty},
    MethodEntry{"getTotalTraffic", DataKind::Any, methods::GetTotalTraffic, F::Empty},
    MethodEntry{"resetTraffic", DataKind::Any, methods::ResetTraffic, F::False},
    MethodEntry{"getConnections", DataKind::Any, methods::GetConnections, F::Empty},
    MethodEntry{"closeConnections", DataKind::Any, methods::CloseConnections, F::False},
    MethodEntry{"closeConnection", DataKind::String, methods::CloseConnection, F::False},
    MethodEntry{"resetConnections", DataKind::Any, methods::ResetConnections, F::False},
    MethodEntry{"startLog", DataKind::Any, methods::StartLog, F::False},
    MethodEntry{"stopLog", DataKind::Any, methods::StopLog, F::False},
    MethodEntry{"setUiActive", DataKind::Bool, methods::SetUiActive, F::False},
    MethodEntry{"getProxies", DataKind::Any, methods::GetProxies, F::Object},
    MethodEntry{"changeProxy", DataKind::String, methods::ChangeProxy, F::Text},
    MethodEntry{"asyncTestDelay", DataKind::String, methods::AsyncTestDelay, F::Empty},
    MethodEntry{"healthCheck", DataKind::Text, methods::HealthCheck, F::Empty},
    MethodEntry{"healthProbe", DataKind::Any, methods::HealthProbe, F::Empty},
    MethodEntry{"getExternalProviders", DataKind::Any, methods::GetExternalProviders, F::EmptyList},
    MethodEntry{"getExternalProvider", DataKind::String, methods::GetExternalProvider, F::Empty},
    MethodEntry{"updateExternalProvider", DataKind::String, methods::UpdateExternalProvider, F::Text},
    MethodEntry{"sideLoadExternalProvider", DataKind::String, methods::SideLoadExternalProvider, F::Text},
    MethodEntry{"updateGeoData", DataKind::String, methods::UpdateGeoData, F::Text},
    MethodEntry{"getCountryCode", DataKind::String, methods::GetCountryCode, F::Empty},
    MethodEntry{"serviceStatus", DataKind::Text, methods::ServiceStatus, F::EmptyList},
    MethodEntry{"getMemory", DataKind::Any, methods::GetMemory, F::Empty},
    MethodEntry{"forceGc", DataKind::Any, methods::ForceGc, F::False},
    MethodEntry{"getCoreVersion", DataKind::Any, methods::GetCoreVersion, F::Empty},
    MethodEntry{"setScreenActive", DataKind::Bool, methods::SetScreenActive, F::False},
    MethodEntry{"crash", DataKind::Any, methods::Crash, F::False},
};
// Adding or removing an entry breaks the build until this number is changed as well.
static_assert(kMethods.size() == 37);

}  // namespace

Call::Call(std::string id, std::string method, json::value data, FailureForm failure)
    : id_(std::move(id)), method_(std::move(method)), data_(std::move(data)), failure_(failure) {}

boost::asio::awaitable<void> Call::Reply(json::value data, int code) {
  // Set when Reply is called, not when the write ends, so a method that throws after this point
  // gets no second answer from Fail.
  answered_ = true;
  return Channel::Get().Send(ActionResult{id_, method_, std::move(data), code});
}

namespace {

// Only Text and Rejected carry the text; for the other forms it reaches the log alone. EmptyList
// is the two-character string "[]", not a JSON array, while Object is a real empty object.
json::value FailureData(FailureForm form, std::string text) {
  switch (form) {
    case FailureForm::Text:
    case FailureForm::Rejected: return json::value(std::move(text));
    case FailureForm::Empty: return json::value("");
    case FailureForm::False: return json::value(false);
    case FailureForm::EmptyList: return json::value("[]");
    case FailureForm::Object: return json::value(json::object());
  }
  return nullptr;
}

// Fail is not a coroutine and must return something awaitable even when it has nothing to send.
boost::asio::awaitable<void> Nothing() { co_return; }

// Shared by every copy of one continuation.
struct DeferredAnswer {
  std::string id, method;
  FailureForm failure;
  std::atomic<bool> sent{false};
  void Send(json::value data) {
    // Copies of the continuation may run on different threads; exchange lets the first call
    // through and turns later ones into no-ops.
    if (!sent.exchange(true)) Channel::Get().Post(ActionResult{id, method, std::move(data), 0});
  }
  // Runs when the last copy of the continuation is gone. If none was called, the failure goes out
  // here, by Post since a destructor cannot await, and with code 0 whatever the form.
  ~DeferredAnswer() {
    if (sent) return;
    log::Errorln("[APP] %s failed: the answer was lost", method);
    Send(FailureData(failure, "internal error: the answer was lost"));
  }
};

}  // namespace

std::function<void(std::string)> Call::Defer() {
  // From here the DeferredAnswer owes the reply: if the method throws later, Fail stays silent and
  // the destructor answers once the continuation is dropped.
  answered_ = true;
  auto answer = std::make_shared<DeferredAnswer>();
  // Copied because the Call lives in HandleAction's frame, which may be gone when the answer
  // comes.
  answer->id = id_;
  answer->method = method_;
  answer->failure = failure_;
  return [answer](std::string text) { answer->Send(json::value(std::move(text))); };
}

boost::asio::awaitable<void> Call::Fail(std::string text) {
  if (answered_) return Nothing();
  // A getConfig failure gives its text with code -1; a getTraffic failure gives "" with code 0.
  int code = failure_ == FailureForm::Rejected ? -1 : 0;
  return Reply(FailureData(failure_, std::move(text)), code);
}

const MethodEntry* FindMethod(std::string_view name) {
  for (const auto& m : kMethods)
    if (m.name == name) return &m;
  return nullptr;
}

boost::asio::awaitable<void> HandleAction(Action action) {
  const MethodEntry* entry = FindMethod(action.method);
  if (!entry) {
    Call call(action.id, action.method, std::move(action.data));
    co_await call.Reply(json::value("unknown method: " + action.method), -1);
    co_return;
  }
  Call call(action.id, action.method, std::move(action.data), entry->failure);
  // Only String is enforced here. The number 5 sent to closeConnection is refused, while
  // healthCheck runs with it and sees "" through Text().
  if (entry->data == DataKind::String && !call.Data().is_string()) {
    co_await call.Reply(json::value("invalid data type"), -1);
    co_return;
  }
  // Libraries below may throw on input they dislike; the caller still gets
  // its answer, in the method's own failure form.
  std::string failure;
  // co_await is not allowed inside a catch handler, so the handlers only record the text and the
  // reply is sent after them.
  try {
    co_await entry->run(call);
  } catch (const std::exception& e) {
    failure = e.what();
    // An empty failure means success below, so an exception with an empty message needs a
    // substitute text.
    if (failure.empty()) failure = "unknown failure";
  } catch (...) {
    failure = "unknown failure";
  }
  if (failure.empty()) co_return;
  log::Errorln("[APP] %s failed: %s", action.method, failure);
  // Sends nothing if the method had already replied or deferred; the log line above is written
  // either way.
  co_await call.Fail(action.method + ": " + failure);
}

}  // namespace vornik::core
