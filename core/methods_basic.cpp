// Methods that need no kernel, and placeholders for those whose kernel work
// comes later.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/post.hpp>

#include "common/memory.h"
#include "common/runtime.h"
#include "constant/constant.h"
#include "core/methods.h"
#include "core/state.h"
#include "log/log.h"

namespace vornik::core {

// The one CoreState shared by the method files. A function-local static is built on the first
// call, and the language makes that first call thread-safe, so no caller depends on the order in
// which files are initialised.
CoreState& State() {
  static CoreState state;
  return state;
}

namespace methods {
namespace {
constexpr std::string_view kNotYet = "not implemented yet";

// Runs work on the blocking pool; the deferred answer is what it returns.
template <class F>
void DeferTo(Call& call, F work) {
  // Defer() runs here, while the lambda is being built, so the pool thread holds only the answer
  // function and the work. The method may then return before the work has started.
  boost::asio::post(Runtime::Get().BlockingPool(), [answer = call.Defer(), work = std::move(work)] { answer(work()); });
}
}  // namespace

boost::asio::awaitable<void> GetIsInit(Call& c) { co_await c.Reply(State().initialised.load()); }
boost::asio::awaitable<void> GetCoreVersion(Call& c) { co_await c.Reply(kVersion); }

boost::asio::awaitable<void> GetMemory(Call& c) {
  DeferTo(c, [] { return std::to_string(ResidentMemory()); });
  co_return;
}

boost::asio::awaitable<void> ForceGc(Call& c) {
  // Nobody waits for the release: the reply reports that the request was taken, not that memory
  // was given back.
  boost::asio::post(Runtime::Get().BlockingPool(), [] {
    log::Infoln("[APP] request force GC");
    ReleaseFreeMemory();
  });
  co_await c.Reply(true);
}

boost::asio::awaitable<void> SetScreenActive(Call& c) {
  State().screen_active = c.Flag();
  co_await c.Reply(true);
}

boost::asio::awaitable<void> Crash(Call& c) {
  // The reply has to come first, because nothing after _Exit runs.
  co_await c.Reply(true);
  static constexpr char kMessage[] = "panic: handle invoke crash\n";
  // The array's size includes the terminating zero, which minus one leaves out.
  std::fwrite(kMessage, 1, sizeof kMessage - 1, stderr);
  // _Exit runs no destructors or exit handlers and need not flush stdio buffers, so buffered
  // output is pushed out by hand.
  std::fflush(stdout);
  std::_Exit(2);
}

boost::asio::awaitable<void> AnswerTrue(Call& c) { co_await c.Reply(true); }
boost::asio::awaitable<void> AnswerFalse(Call& c) { co_await c.Reply(false); }
boost::asio::awaitable<void> EmptyText(Call& c) { co_await c.Reply(""); }
boost::asio::awaitable<void> EmptyList(Call& c) { co_await c.Reply("[]"); }
boost::asio::awaitable<void> EmptyObject(Call& c) { co_await c.Reply(json::object()); }
boost::asio::awaitable<void> NotYetText(Call& c) { co_await c.Reply(json::string(kNotYet)); }
boost::asio::awaitable<void> NotYetDeferred(Call& c) {
  c.Defer()(std::string(kNotYet));
  co_return;
}
boost::asio::awaitable<void> EmptyDeferred(Call& c) {
  c.Defer()("");
  co_return;
}
boost::asio::awaitable<void> EmptyListDeferred(Call& c) {
  c.Defer()("[]");
  co_return;
}


}  // namespace methods
}  // namespace vornik::core
