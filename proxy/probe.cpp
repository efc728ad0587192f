/*
 * Times one plain HTTP request through a proxy node and reports the outcome to a callback. start()
 * posts work() to the probe's strand, and work() opens the connection, sends the request once it
 * is ready and arms the timeout. Reply bytes gather in receive() until the response head is
 * complete. Success, refusal, connection error, early close and timeout all meet in finish(),
 * where done_ lets the first one win. The probe keeps itself alive through hold_ until then.
 */
#include "proxy/probe.h"

#include <optional>

#include "base/core/app_error.h"
#include "proxy/error.h"
#include "proxy/internal.h"

#ifndef MB_PROXY_PROBE_HOST
#define MB_PROXY_PROBE_HOST "connectivitycheck.gstatic.com"
#endif

namespace mb::proxy {
namespace {
std::string& probeHost() {
  // A function-local static is built on first use, so the host is ready even for callers that run
  // during static initialization.
  static std::string host = MB_PROXY_PROBE_HOST;
  return host;
}
}  // namespace

const std::string& connectivityCheckHost() { return probeHost(); }
void setConnectivityCheckHostForTesting(std::string host) { probeHost() = std::move(host); }

std::shared_ptr<HTTPProxyProbe> HTTPProxyProbe::create(asio::io_context& context, ProxyNode node,
                                                       double timeoutSeconds,
                                                       std::function<void(ProbeOutcome)> completion) {
  return std::shared_ptr<HTTPProxyProbe>(
      new HTTPProxyProbe(context, std::move(node), timeoutSeconds, std::move(completion)));
}

HTTPProxyProbe::HTTPProxyProbe(asio::io_context& context, ProxyNode node, double timeoutSeconds,
                               std::function<void(ProbeOutcome)> completion)
    : queue_(context),
      node_(std::move(node)),
      limit_(timeoutSeconds),
      completion_(std::move(completion)),
      timer_(queue_),
      began_(std::chrono::steady_clock::now()) {}

void HTTPProxyProbe::start() {
  // Callers such as probeEgress() drop their pointer at once, and the callbacks below hold the
  // probe weakly, so without this reference it would die before the reply.
  hold_ = shared_from_this();
  queue_.post([self = shared_from_this()] { self->work(); });
}

void HTTPProxyProbe::work() {
  // Restarts the clock set in the constructor, so time spent waiting in the queue does not count
  // as latency.
  began_ = std::chrono::steady_clock::now();
  connection_ = ProxyConnection::create(node_, connectivityCheckHost(), kPort, false, queue_);
  // The probe owns the connection and the timer; a strong capture in their callbacks would form a
  // cycle.
  std::weak_ptr<HTTPProxyProbe> weak = weak_from_this();
  connection_->onReady = [weak] {
    auto self = weak.lock();
    if (!self || !self->connection_) return;
    const std::string request = "GET /generate_204 HTTP/1.1\r\nHost: " + connectivityCheckHost() +
                                "\r\nConnection: close\r\n\r\n";
    self->connection_->send(toBytes(request));
  };
  connection_->onData = [weak](ByteView data) {
    if (auto self = weak.lock()) self->receive(data);
  };
  connection_->onError = [weak](std::exception_ptr error) {
    if (auto self = weak.lock()) self->finish({0, error});
  };
  connection_->onClose = [weak] {
    if (auto self = weak.lock()) {
      self->finish({0, std::make_exception_ptr(AppError("The proxy closed before a valid HTTP egress response."))});
    }
  };
  timer_.arm(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limit_)),
             [weak] {
               if (auto self = weak.lock()) self->finish({0, std::make_exception_ptr(ProxyError::timeout())});
             });
  connection_->start();
}

void HTTPProxyProbe::receive(ByteView chunk) {
  if (done_) return;
  // Tested before the chunk is stored: with 32000 bytes held, a chunk of 1000 fails the probe even
  // if it would complete the head.
  if (buffer_.size() + chunk.size() > kMaxReply) {
    return finish({0, std::make_exception_ptr(ProxyError::bufferLimit())});
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  const std::optional<std::size_t> headLength = httpHeadLength(buffer_);
  if (!headLength) return;
  const std::string head(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*headLength));
  const std::vector<std::string> pieces = statusLineWords(std::string_view(head).substr(0, head.find("\r\n")));
  // rfind at position 0 is a prefix test, so HTTP/1.0 and HTTP/1.1 both pass; a redirect or a 200
  // page falls through to the error below.
  if (pieces.size() >= 2 && pieces[0].rfind("HTTP/1.", 0) == 0 && pieces[1] == "204") {
    const auto elapsed = std::chrono::steady_clock::now() - began_;
    return finish({std::chrono::duration<double, std::milli>(elapsed).count(), nullptr});
  }
  finish({0, std::make_exception_ptr(AppError("The proxy did not return the expected HTTP egress response."))});
}

void HTTPProxyProbe::finish(ProbeOutcome outcome) {
  if (done_) return;
  done_ = true;
  auto self = shared_from_this();
  timer_.cancel();
  // Moving the pointer out empties connection_, which the onReady handler checks, and clearing the
  // callbacks first keeps close() from reporting back here.
  if (auto connection = std::move(connection_)) {
    connection->onReady = nullptr;
    connection->onData = nullptr;
    connection->onError = nullptr;
    connection->onClose = nullptr;
    connection->close();
  }
  if (auto completion = completion_) completion(std::move(outcome));
  // Released last; the local self keeps the object valid until this function returns.
  hold_.reset();
}

void probeEgress(asio::io_context& context, const ProxyNode& node, double timeoutSeconds,
                 std::function<void(ProbeOutcome)> completion) {
  HTTPProxyProbe::create(context, node, timeoutSeconds, std::move(completion))->start();
}

}  // namespace mb::proxy
