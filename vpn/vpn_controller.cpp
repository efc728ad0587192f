#include "vpn/vpn_controller.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/async/executor.h"
#include "base/async/offload.h"
#include "base/async/timer.h"
#include "base/core/app_error.h"
#include "base/core/elevate.h"
#include "base/core/identity.h"
#include "base/core/internet_time.h"
#include "vpn/control_client.h"
#include "vpn/helper_command.h"

#ifndef MB_MESSAGING_HOST
#define MB_MESSAGING_HOST "weixin.qq.com"
#endif

namespace mb::vpn {
namespace {

constexpr const char* kInProgress = "A VPN operation is already in progress.";
constexpr const char* kDisconnectFirst = "Disconnect the current VPN session before connecting again.";
constexpr const char* kUnknownNode = "The selected VPN node is not in the subscription.";
constexpr const char* kNoExecutable = "The native app executable could not be located.";
constexpr const char* kExecutableUnavailable = "The app executable is unavailable.";
constexpr const char* kNotReady = "The native VPN helper did not become ready before the deadline.";
constexpr const char* kFailedToStart = "The native VPN helper failed to start.";
constexpr const char* kNotConfirmed = "Network restoration was not confirmed.";
constexpr const char* kStillRunning = "Routes were restored, but the native helper has not exited.";
constexpr const char* kConnectingMessage = "Checking the proxy and configuring the native tunnel.";
constexpr const char* kWaitingMessage = "Waiting for the pending VPN launch to finish, then restoring the network.";
constexpr const char* kRestoringMessage = "Restoring routes and DNS.";
constexpr const char* kRecoveringMessage = "Recovering the previous VPN session.";
constexpr const char* kStoppedMessage = "The native VPN connection stopped.";
constexpr const char* kNotResponding =
    "The native VPN helper is no longer responding. Disconnect to recover network settings.";
constexpr const char* kDeletedSuffix = " (deleted)";

// One control request, read as the helper's status.
Task<HelperStatus> askHelper(HelperRequest request, std::string token) {
  co_return helperStatusFromJson(co_await control(request.method, request.path, std::move(token)));
}

bool stateIs(const HelperStatus& reply, HelperState state) { return reply.state == state; }

VpnStatus plain(VpnState state, std::optional<std::string> message = std::nullopt) {
  VpnStatus status;
  status.state = state;
  status.message = std::move(message);
  return status;
}

VpnStatus failed(std::string message, std::optional<bool> cleanupRequired = std::nullopt) {
  VpnStatus status = plain(VpnState::error, std::move(message));
  status.cleanupRequired = cleanupRequired;
  return status;
}

// Fair use as the helper reported it, onto a status.
void applyFairUse(VpnStatus& status, const HelperStatus& reply) {
  if (!reply.fairUse) return;
  status.fairUseThrottled = reply.fairUse->throttled;
  if (reply.fairUse->message) status.fairUseMessage = *reply.fairUse->message;
}

}  // namespace

const char* defaultMessagingHost() { return MB_MESSAGING_HOST; }

const char* stateName(VpnState state) {
  switch (state) {
    case VpnState::disconnected: return "disconnected";
    case VpnState::recovering: return "recovering";
    case VpnState::connecting: return "connecting";
    case VpnState::connected: return "connected";
    case VpnState::disconnecting: return "disconnecting";
    case VpnState::error: return "error";
  }
  return "error";
}

std::filesystem::path appExecutable() {
  const std::filesystem::path path = executablePath();
  if (path.empty() || path.string().ends_with(kDeletedSuffix)) return {};
  return path;
}

HelperProcess HelperProcess::learn(std::int32_t pid) {
  HelperProcess helper;
  helper.pid = pid;
  if (pid < 2) return helper;
  // The reply that named the pid came from the root listener there moments
  // ago, so the process at the pid now is the helper unless the helper ended
  // since and the kernel handed its pid to a newer process. Where /proc shows
  // the process, that is ruled out after the pidfd is open: a record read
  // then is the pidfd's process's, or a newer one's once that has ended, and
  // the helper counts as gone unless the record is root's and started no
  // later than the pid was learnt (a process started later is not the one
  // that replied). Where /proc hides it (hidepid), nothing more can be learnt
  // of the process, and opening at once is the best there is: the kernel
  // hands a freed pid out again only after the rest of the pid range, so the
  // helper would have to end and the range be used up within these few
  // microseconds.
  const std::uint64_t learnt = ticksSinceBoot();
  // The system call itself: glibc 2.36 declares pidfd_open without C
  // linkage, so C++ cannot call its wrapper. A pidfd is always
  // close-on-exec, so no elevated command inherits it.
  helper.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!helper.pidfd && errno == ESRCH) {
    helper.ended = true;  // nothing at the pid: the helper has already gone
    return helper;
  }
  helper.record = ProcessRecord::read(pid);
  if (helper.record && (helper.record->uid != 0 || helper.record->startTicks > learnt)) {
    helper.ended = true;
    helper.pidfd.reset();
  }
  return helper;
}

HelperLiveness helperLiveness(const HelperProcess& helper) {
  using enum HelperLiveness;
  if (helper.pid < 2 || helper.ended) return gone;
  if (helper.pidfd) {
    pollfd exit{helper.pidfd.get(), POLLIN, 0};
    const int ready = ::poll(&exit, 1, 0);
    if (ready >= 0) return ready == 0 ? running : gone;
  }
  if (helper.record) {
    const std::optional<ProcessRecord> now = ProcessRecord::read(helper.pid);
    return now && now->uid == 0 && *now == *helper.record ? running : gone;
  }
  // Nothing to compare with: a process of another user, or root's, may be
  // the helper or a newer process at its pid. One of this process's own user
  // is not the root helper (unless this process is root, which may signal
  // any process).
  if (const std::optional<ProcessRecord> now = ProcessRecord::read(helper.pid)) {
    return now->uid == 0 ? unknown : gone;
  }
  if (::kill(helper.pid, 0) == 0) return ::geteuid() == 0 ? unknown : gone;
  return errno == ESRCH ? gone : unknown;
}

std::shared_ptr<VpnService> makeVpnService(LocalState& store, VpnEvents& events, Elevator& elevator,
                                           const std::filesystem::path& stateDirectory) {
  return VpnController::create(store, events, elevator,
                               VpnOptions{stateDirectory / "vpn-runtime" / "session.json", defaultMessagingHost()});
}

std::shared_ptr<VpnController> VpnController::create(LocalState& store, VpnEvents& events, Elevator& elevator,
                                                     VpnOptions options) {
  auto controller = std::make_shared<VpnController>(Key{}, store, events, elevator, std::move(options));
  if (controller->configuration_) spawn(recoverAtStart(controller));
  return controller;
}

VpnController::VpnController(Key, LocalState& store, VpnEvents& events, Elevator& elevator, VpnOptions options)
    : store_(store), settings_(store), events_(events), elevator_(elevator), options_(std::move(options)) {
  try {
    configuration_ = readPrivate(options_.sessionFile, false);
  } catch (...) {
    return;  // no session of an earlier run, or not ours: left alone
  }
  status_ = plain(VpnState::recovering, kRecoveringMessage);
  status_.canDisconnect = true;
}

VpnController::~VpnController() { monitors_.invalidate(); }

Task<void> VpnController::recoverAtStart(std::weak_ptr<VpnController> weak) {
  std::shared_ptr<VpnController> self = weak.lock();
  if (!self) co_return;
  try {
    co_await self->disconnect();
  } catch (...) {
    self->publish(failed(describe(std::current_exception()), true));
  }
}

void VpnController::publish(VpnStatus status) {
  status.connected = status.state == VpnState::connected;
  status.canDisconnect = configuration_.has_value() || status.cleanupRequired == true;
  status_ = std::move(status);
  events_.vpnChanged(status_);
}

void VpnController::reset() {
  busy_ = false;
  operation_.clear();
  disconnectRequested_ = false;
}

void VpnController::noteHelper(const HelperStatus& reply) {
  if (!reply.pid) return;
  // A helper already known keeps its pidfd; a reply naming the pid of one
  // that has ended comes from a newer helper given the same pid.
  if (helper_ && helper_->pid == *reply.pid && helperLiveness(*helper_) != HelperLiveness::gone) return;
  helper_ = HelperProcess::learn(*reply.pid);
}

VpnStatus VpnController::publicStatus(const HelperStatus& reply, const proxy::ProxyNode& node) const {
  VpnStatus status = plain(VpnState::connected);
  status.nodeId = node.id;
  status.nodeName = node.name;
  status.connectedAt = reply.connectedAt.value_or(formatInternetDateTime(std::chrono::system_clock::now()));
  status.interface = reply.interface;
  status.latency = reply.latency;
  applyFairUse(status, reply);
  return status;
}

auto VpnController::runElevated(const std::filesystem::path& executable, std::vector<std::string> args) {
  // An awaitable, not a coroutine: the command runs on the worker pool, so
  // the main loop stays free while the prompt and the command run.
  return offload([&elevator = elevator_, path = executable.string(), args = std::move(args)] {
    elevator.runElevated(path, args);
  });
}

Task<VpnStatus> VpnController::connect(std::string nodeId) {
  assertMainContext();
  if (busy_) throw AppError(kInProgress);
  if (configuration_) throw AppError(kDisconnectFirst);
  std::shared_ptr<VpnController> self = shared_from_this();
  busy_ = true;
  operation_ = "connect";
  disconnectRequested_ = false;

  proxy::ProxyNode node;
  std::filesystem::path executable;
  try {
    if (catalog_.empty()) co_await nodes();
    auto found = std::find_if(catalog_.begin(), catalog_.end(), [&](const proxy::ProxyNode& n) { return n.id == nodeId; });
    if (found == catalog_.end()) throw AppError(kUnknownNode);
    node = *found;
    node.validate();
    executable = appExecutable();
    if (executable.empty()) throw AppError(kNoExecutable);
    configuration_ = writeSession(options_.sessionFile, node);
  } catch (...) {
    reset();
    throw;
  }
  VpnStatus connecting = plain(VpnState::connecting, kConnectingMessage);
  connecting.nodeId = node.id;
  connecting.nodeName = node.name;
  publish(std::move(connecting));

  std::exception_ptr failure;
  try {
    co_await runElevated(executable, launchCommand(options_.sessionFile));
    const HelperStatus reply = co_await waitForReadiness(configuration_->token);
    if (disconnectRequested_) throw CancelledError();
    settings_.setNode(node.id);
    publish(publicStatus(reply, node));
    beginMonitoring();
    reset();
    co_return status_;
  } catch (...) {
    failure = std::current_exception();
  }

  // Stop whatever started, and confirm the network is back.
  std::exception_ptr stopFailure;
  try {
    co_await stopAndConfirm(*configuration_, executable);
  } catch (...) {
    stopFailure = std::current_exception();
  }
  reset();
  if (!stopFailure) {
    publish(failed(describe(failure)));
    std::rethrow_exception(failure);
  }
  const std::string text = describe(stopFailure);
  publish(failed("Connection failed and network recovery could not be confirmed: " + text, true));
  throw AppError("VPN setup failed. Network recovery still needs attention: " + text);
}

Task<HelperStatus> VpnController::waitForReadiness(std::string token) {
  const auto launched = std::chrono::steady_clock::now();
  const auto deadline = launched + options_.readinessDeadline;
  std::exception_ptr lastError;
  while (std::chrono::steady_clock::now() < deadline) {
    // A disconnect gives up only once the helper listens (so its stop can
    // reach it) or has had time enough to: a stop sent while the new helper
    // starts would find nobody, and the recovery would race its set-up.
    if (disconnectRequested_ && std::chrono::steady_clock::now() - launched >= kHelperStartGrace) {
      throw CancelledError();
    }
    HelperStatus reply;
    try {
      reply = co_await askHelper(kStatusRequest, token);
      lastError = nullptr;
    } catch (...) {
      lastError = std::current_exception();
    }
    if (lastError) {
      if (helper_ && helperLiveness(*helper_) == HelperLiveness::gone) std::rethrow_exception(lastError);
    } else {
      if (disconnectRequested_) throw CancelledError();
      noteHelper(reply);
      if (reply.ready()) co_return reply;
      if (stateIs(reply, HelperState::error) || stateIs(reply, HelperState::stopped)) {
        throw AppError(reply.message.value_or(kFailedToStart));
      }
    }
    co_await sleepFor(kReadinessPoll);
  }
  if (lastError) std::rethrow_exception(lastError);
  throw AppError(kNotReady);
}

Task<void> VpnController::stopAndConfirm(HelperConfiguration configuration, std::filesystem::path executable) {
  std::shared_ptr<VpnController> self = shared_from_this();
  std::exception_ptr failure;
  try {
    const HelperStatus reply = co_await askHelper(kStopRequest, configuration.token);
    noteHelper(reply);
    if (!stateIs(reply, HelperState::stopped) || reply.networkActive != false) {
      throw AppError(reply.message.value_or(kNotConfirmed));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A helper known to run keeps the session; a gone (or unknown) one
    // leaves only the journal, which the recovery mode restores (running it
    // twice restores nothing twice).
    if (helper_ && helperLiveness(*helper_) == HelperLiveness::running) std::rethrow_exception(failure);
    co_await runElevated(executable, recoverCommand());
  }
  if (helper_) {
    // An unknown helper is given the same time to end, but fails nothing.
    const auto deadline = std::chrono::steady_clock::now() + kExitDeadline;
    while (helperLiveness(*helper_) != HelperLiveness::gone && std::chrono::steady_clock::now() < deadline) {
      co_await sleepFor(kShortPoll);
    }
    if (helperLiveness(*helper_) == HelperLiveness::running) throw AppError(kStillRunning);
  }
  configuration_.reset();
  helper_.reset();
  std::error_code error;
  std::filesystem::remove(options_.sessionFile, error);
  if (error) throw std::system_error(error, "Removing the VPN session file failed");
}

Task<VpnStatus> VpnController::disconnect() {
  assertMainContext();
  std::shared_ptr<VpnController> self = shared_from_this();
  // Another operation first: a running connect is asked to give up; then
  // this disconnect starts over once nothing runs.
  while (busy_) {
    if (operation_ == "connect") {
      disconnectRequested_ = true;
      publish(plain(VpnState::disconnecting, kWaitingMessage));
    }
    while (busy_) co_await sleepFor(kShortPoll);
  }
  busy_ = true;
  operation_ = "disconnect";
  monitors_.invalidate();

  if (!configuration_) {
    try {
      if (status_.cleanupRequired == true) {
        const std::filesystem::path executable = appExecutable();
        if (executable.empty()) throw AppError(kExecutableUnavailable);
        co_await runElevated(executable, recoverCommand());
      }
    } catch (...) {
      reset();
      throw;
    }
    publish(plain(VpnState::disconnected));
    reset();
    co_return status_;
  }

  const std::filesystem::path executable = appExecutable();
  if (executable.empty()) {
    reset();
    throw AppError(kExecutableUnavailable);
  }
  publish(plain(VpnState::disconnecting, kRestoringMessage));
  std::exception_ptr failure;
  try {
    co_await stopAndConfirm(*configuration_, executable);
  } catch (...) {
    failure = std::current_exception();
  }
  reset();
  if (failure) {
    publish(failed(describe(failure), true));
    std::rethrow_exception(failure);
  }
  publish(plain(VpnState::disconnected));
  co_return status_;
}

void VpnController::beginMonitoring() { spawn(monitor(weak_from_this(), monitors_.next())); }

Task<void> VpnController::monitor(std::weak_ptr<VpnController> weak, std::uint64_t generation) {
  for (;;) {
    co_await sleepFor(kMonitorInterval);
    std::string token;
    {
      std::shared_ptr<VpnController> self = weak.lock();
      if (!self || !self->monitors_.current(generation) || !self->configuration_) co_return;
      token = self->configuration_->token;
    }
    HelperStatus reply;
    bool answered = true;
    try {
      reply = co_await askHelper(kStatusRequest, token);
    } catch (...) {
      answered = false;
    }
    std::shared_ptr<VpnController> self = weak.lock();
    if (!self || !self->monitors_.current(generation)) co_return;
    if (!answered) {
      self->publish(failed(kNotResponding, true));
      co_return;
    }
    if (stateIs(reply, HelperState::connected) && reply.connected) {
      if (reply.fairUse) {
        VpnStatus refreshed = self->status_;
        applyFairUse(refreshed, reply);
        self->publish(std::move(refreshed));
      }
      continue;
    }
    self->publish(failed(reply.message.value_or(kStoppedMessage), reply.networkActive.value_or(true)));
    co_return;
  }
}

}  // namespace mb::vpn
