/*
 * Turns a callback-style probe into an awaitable task: the awaiter starts it on a dedicated Asio
 * thread, keeps the outcome and has the waiting coroutine resumed.
 */
#include "proxy/app_probe.h"

#include <asio/executor_work_guard.hpp>
#include <thread>

#include "base/async/executor.h"
#include "proxy/probe.h"

namespace mb::proxy {
namespace {

// The app's proxy thread: one context that runs for the rest of the process.
asio::io_context& proxyContext() {
  static asio::io_context* context = [] {
    auto* io = new asio::io_context;
    std::thread([io] {
      // Without the guard, run() would return as soon as the context had no work.
      auto guard = asio::make_work_guard(*io);
      io->run();
    }).detach();
    return io;
  }();
  return *context;
}

class ProbeAwaiter {
 public:
  ProbeAwaiter(ProxyNode node, double timeoutSeconds) : node_(std::move(node)), timeout_(timeoutSeconds) {}

  bool await_ready() const noexcept { return false; }
  // The callback may hold a bare this because the awaiter lives in the suspended coroutine's
  // frame; outcome_ is stored before the resume that reads it.
  void await_suspend(std::coroutine_handle<> waiting) {
    probeEgress(proxyContext(), node_, timeout_, [this, waiting](ProbeOutcome outcome) {
      outcome_ = std::move(outcome);
      mb::detail::resumeOnMainContext(waiting);
    });
  }
  double await_resume() {
    if (outcome_.error) std::rethrow_exception(outcome_.error);
    return outcome_.latencyMs;
  }

 private:
  ProxyNode node_;
  double timeout_;
  ProbeOutcome outcome_;
};

}  // namespace

Task<double> probeEgressLatency(ProxyNode node, double timeoutSeconds) {
  co_return co_await ProbeAwaiter(std::move(node), timeoutSeconds);
}

}  // namespace mb::proxy
