// The control server on the stream socket /run/marrowby/control.sock: only
// the session's user and root are served, at most 32 connections, one
// request each, 8 seconds from acceptance to a started response, then
// closed. Runs on the runtime's queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <asio/local/stream_protocol.hpp>

#include "base/core/json_util.h"
#include "base/core/unique_fd.h"
#include "helper/control_protocol.h"
#include "proxy/serial_queue.h"

namespace mb::helper {

// At most this many control connections are open at once; the app needs one,
// and a local process cannot exhaust the helper's descriptors. Only peers
// that may be served count: another user's connection is closed before.
inline constexpr std::size_t kMaxControlConnections = 32;
// A connection that has not been answered this long after acceptance is closed.
inline constexpr std::chrono::seconds kControlDeadline{8};
// An action to run after a response (the exit after a stop) also runs this
// long after the response was issued, even if the send never completes.
inline constexpr std::chrono::milliseconds kAfterFallback{2000};

inline constexpr const char* kControlFolderUnsafe = "The native VPN control folder does not belong to root.";
inline constexpr const char* kHelperAlreadyRunning = "Another native VPN helper is already running.";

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
  // Takes the control lock and binds the control socket (see
  // vpn/helper_command.h): makes the folder (root's, 0755), holds an
  // exclusive flock on the lock file (root's, 0600) and only then removes a
  // socket a dead helper left and binds, so a second helper cannot take the
  // socket of a live one. The socket belongs to `clientUid` (the session's
  // user) with mode 0600, so only that user and root can connect; peers
  // running as either are served. Throws kControlFolderUnsafe, kHelperAlreadyRunning
  // or the system's error.
  ControlServer(proxy::SerialQueue& queue, std::string token, ControlHandler& handler, std::uint32_t clientUid);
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
  // Makes room for one more connection: closes the oldest one that has not
  // sent a complete request, so an idle peer cannot keep the token holder
  // out. False when every open connection is being answered.
  bool makeRoom();

  proxy::SerialQueue& queue_;
  std::string token_;  // the session's bearer token; never logged
  ControlHandler& handler_;
  std::uint32_t clientUid_;  // the session's user; root is served too
  UniqueFd lock_;            // the control lock, flock'ed while this server lives
  asio::local::stream_protocol::acceptor acceptor_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> controls_;  // open connections, oldest first
  std::uint64_t lastId_ = 0;
  bool cancelled_ = false;
};

}  // namespace mb::helper
