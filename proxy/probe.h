// The egress probe: GET /generate_204 through a node to the connectivity-
// check host on port 80, succeeding on an HTTP/1.x 204 status line.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "proxy/connection.h"

namespace mb::proxy {

// The connectivity-check host (a build setting; tests override it).
const std::string& connectivityCheckHost();
void setConnectivityCheckHostForTesting(std::string host);

// Success carries the latency in milliseconds; failure carries the error.
struct ProbeOutcome {
  double latencyMs = 0;
  std::exception_ptr error;
};

class HTTPProxyProbe : public std::enable_shared_from_this<HTTPProxyProbe> {
 public:
  // Reply bytes read before the status line must be judged: a 204 head is
  // a few hundred bytes, and a captive portal's page beyond this is refused.
  static constexpr std::size_t kMaxReply = 32768;
  // The connectivity-check host answers plain HTTP.
  static constexpr std::uint16_t kPort = 80;

  // The probe runs on a strand of `context` of its own.
  static std::shared_ptr<HTTPProxyProbe> create(asio::io_context& context, ProxyNode node, double timeoutSeconds,
                                                std::function<void(ProbeOutcome)> completion);
  // Holds itself until the completion has run; call once.
  void start();

 private:
  HTTPProxyProbe(asio::io_context& context, ProxyNode node, double timeoutSeconds,
                 std::function<void(ProbeOutcome)> completion);
  void work();
  void receive(ByteView chunk);
  void finish(ProbeOutcome outcome);

  SerialQueue queue_;
  ProxyNode node_;
  double limit_;  // seconds
  std::function<void(ProbeOutcome)> completion_;
  std::shared_ptr<ProxyConnection> connection_;
  QueueTimer timer_;
  Bytes buffer_;
  std::chrono::steady_clock::time_point began_;
  bool done_ = false;
  std::shared_ptr<HTTPProxyProbe> hold_;  // self-reference while running
};

// Starts a probe and calls `completion` on the probe's strand when it ends.
void probeEgress(asio::io_context& context, const ProxyNode& node, double timeoutSeconds,
                 std::function<void(ProbeOutcome)> completion);

}  // namespace mb::proxy
