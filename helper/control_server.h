// The control server on 127.0.0.1:19098: at most 32 connections, one request
// each, 8 seconds from acceptance to a started response, then closed. Runs
// on the runtime's queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <asio/ip/tcp.hpp>

#include "base/core/json_util.h"
#include "helper/control_protocol.h"
#include "proxy/serial_queue.h"

namespace mb::helper {

// At most this many control connections are open at once; the app needs one,
// and a local process cannot exhaust the helper's descriptors.
inline constexpr std::size_t kMaxControlConnections = 32;
// A connection that has not been answered this long after acceptance is closed.
inline constexpr std::chrono::seconds kControlDeadline{8};
// An action to run after a response (the exit after a stop) also runs this
// long after the response was issued, even if the send never completes.
inline constexpr std::chrono::milliseconds kAfterFallback{2000};

// What the server asks of the runtime.
class ControlHandler {
 public:
  // Sends the response: a code, its body, and an optional action that runs
  // once the response has been sent (and again after kAfterFallback).
  using Complete = std::function<void(int code, Json body, std::function<void()> after)>;

  virtual ~ControlHandler() = default;
  // An authenticated request; `complete` may be called later, on the queue.
  virtual void handleControl(const ControlRequest& request, Complete complete) = 0;
  // The listener stopped accepting for a reason other than cancel().
  virtual void listenerFailed() = 0;
};

class ControlServer {
 public:
  // Binds 127.0.0.1:<port> with address reuse on (so a new helper can bind
  // while the previous one's closed connections wait out TIME_WAIT; the
  // kernel still refuses a second live listener). Throws on failure.
  ControlServer(proxy::SerialQueue& queue, std::string token, ControlHandler& handler,
                std::uint16_t port = kControlPort);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Starts accepting on the queue.
  void start();
  // Stops accepting; open connections finish on their own.
  void cancel();

  std::size_t openConnections() const { return controls_.size(); }

 private:
  class Connection;
  void accept();

  proxy::SerialQueue& queue_;
  std::string token_;  // the session's bearer token; never logged
  ControlHandler& handler_;
  asio::ip::tcp::acceptor acceptor_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> controls_;  // open connections by number
  std::uint64_t lastId_ = 0;
  bool cancelled_ = false;
};

}  // namespace mb::helper
