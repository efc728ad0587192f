// The runtime's set-up, status, failure and clean-up, and the control
// requests. The flow bridge is in flow_bridge.cpp, the tick and the
// watchers in watchers.cpp.
#include "helper/runtime.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "base/core/app_error.h"
#include "base/core/ascii.h"
#include "base/core/internet_time.h"
#include "base/core/texts.h"
#include "helper/default_route.h"
#include "helper/internal.h"
#include "helper/routed_check.h"
#include "helper/tun_config.h"
#include "netplan/linux_tools.h"
#include "netplan/recovery_storage.h"
#include "proxy/error.h"
#include "proxy/resolver.h"
#include "proxy/probe.h"

namespace mb::helper {
namespace {

// The name buffer mr_tun_io_open fills.
constexpr std::size_t kInterfaceBuffer = 64;

constexpr const char* kCannotResolve = "The VPN server name could not be resolved.";
constexpr const char* kNoEndpointPassed = "No resolved VPN endpoint passed the authenticated HTTP proxy probe.";
constexpr const char* kEngineFailed = "The native packet engine could not be created.";
constexpr const char* kUnexpectedCheck = "The routed HTTPS verification returned an unexpected response.";
constexpr const char* kCheckFailed = "Traffic through the native tunnel could not be verified: ";
constexpr const char* kPlanMissing = "The tunnel network transaction is missing.";
constexpr const char* kRecoveryIncomplete =
    "VPN route/DNS recovery is incomplete; the root-owned recovery journal was retained.";

}  // namespace

Runtime::Runtime(asio::io_context& io, vpn::HelperConfiguration configuration)
    : io_(io),
      queue_(io),
      configuration_(std::move(configuration)),
      node_(configuration_.node),
      probeWork_(asio::make_work_guard(probeIo_)),
      timer_(queue_.executor()),
      recheck_(queue_.executor()),
      signals_(queue_.executor()) {
  queue_.markForProxies();
  try {
    fairUseStore_ = std::make_unique<FairUseDirectory>(kStorageRoot, kStorageDirectory, kLedgerName, ::geteuid() == 0);
    if (std::optional<std::string> bytes = fairUseStore_->read()) fairUse_ = FairUseLedger::load(*bytes);
  } catch (...) {
    // Without storage (or with an unreadable ledger) the helper runs on an
    // empty ledger; storage failures never stop the tunnel.
  }
  listener_ = std::make_unique<ControlServer>(queue_, configuration_.token, *this, configuration_.parent.uid);
}

Runtime::~Runtime() {
  probeWork_.reset();
  probeIo_.stop();
  if (probeThread_.joinable()) probeThread_.join();
}

void Runtime::start() {
  probeThread_ = std::thread([this] { probeIo_.run(); });
  asio::post(queue_.executor(), [this] {
    startWatchers();
    listener_->start();
    // The listener is ready once it listens, which its creation did.
    if (!startedSetup_) {
      startedSetup_ = true;
      setup();
    }
  });
}

// ---- Set-up ------------------------------------------------------------------

void Runtime::setup() {
  state_ = vpn::HelperState::connecting;
  stage_ = "resolve";
  asio::post(probeIo_, [this, server = node_.server, port = node_.port] {
    std::vector<std::string> addresses;
    try {
      addresses = proxy::endpoints::resolve(server, port);
    } catch (...) {
      return asio::post(queue_.executor(), [this] { failAndRecover(kCannotResolve, "setup"); });
    }
    asio::post(queue_.executor(), [this, addresses = std::move(addresses)] {
      if (stopping_ || stopped_) return;
      stage_ = "proxy-probe";
      probeAddress(addresses, 0);
    });
  });
}

proxy::ProxyNode probeNodeFor(const proxy::ProxyNode& node, const std::string& address) {
  proxy::ProxyNode probe = node;
  probe.server = address;
  // TLS and WebSocket keep the server's name while the connection goes to
  // the resolved address.
  const bool tls = node.tls ? *node.tls : asciiLower(node.type) == "trojan";
  if (tls && (!node.serverName || node.serverName->empty())) probe.serverName = node.server;
  if (asciiLower(node.network.value_or("tcp")) == "ws" && (!node.wsHost || node.wsHost->empty())) {
    const bool literal6 = node.server.find(':') != std::string::npos;
    probe.wsHost = (literal6 ? "[" + node.server + "]" : node.server) + ":" + std::to_string(node.port);
  }
  return probe;
}

void Runtime::probeAddress(std::vector<std::string> addresses, std::size_t index) {
  if (stopping_ || stopped_) return;
  if (index >= std::min(addresses.size(), kMaxProbedAddresses)) return failAndRecover(kNoEndpointPassed, "setup");
  proxy::ProxyNode probeNode = probeNodeFor(configuration_.node, addresses[index]);
  proxy::HTTPProxyProbe::create(probeIo_, probeNode, kProbeSeconds,
                                [this, addresses = std::move(addresses), index, probeNode](proxy::ProbeOutcome outcome) {
                                  asio::post(queue_.executor(), [=, this] {
                                    if (stopping_ || stopped_) return;  // a late result after a stop
                                    if (outcome.error) return probeAddress(addresses, index + 1);
                                    probePassed(probeNode, outcome.latencyMs);
                                  });
                                })
      ->start();
}

void Runtime::probePassed(const proxy::ProxyNode& probeNode, double latencyMs) {
  try {
    node_ = probeNode;
    latency_ = static_cast<std::int64_t>(std::trunc(latencyMs));
    probeAuthenticated_ = true;
    originalDefault_ = defaultFingerprint();
    configureTunnel({probeNode.server});
  } catch (...) {
    return failAndRecover(describe(std::current_exception()), "setup");
  }
  verifyTunnel();
}

void Runtime::configureTunnel(const std::vector<std::string>& addresses) {
  stage_ = "utun";
  char name[kInterfaceBuffer] = {};
  tunnel_.reset(mr_tun_io_open(name, sizeof name));
  if (!tunnel_) throw AppError(texts::kTunnelCreateFailed);
  interface_ = name;
  configureTunnelInterface(interface_);
  const mrp_callbacks callbacks{&Runtime::onOpen, &Runtime::onData, &Runtime::onClose, &Runtime::onOutput,
                                &Runtime::onFin};
  engine_ = mrp_new(this, callbacks);
  if (engine_ == nullptr) throw AppError(kEngineFailed);
  mrp_tick(engine_, monotonicMilliseconds());
  tunWatch_ = std::make_unique<asio::posix::stream_descriptor>(queue_.executor(), mr_tun_io_fd(tunnel_.get()));
  armRead();
  plan_ = std::make_unique<netplan::NetworkPlan>(interface_, addresses, netplan::kJournalLocation,
                                                 netplan::makeLinuxTools(interface_));
  stage_ = "network-plan";
  networkActive_ = true;
  plan_->apply();
  stage_ = "routed-https";
  message_ = "Verifying traffic through the configured tunnel.";
}

void Runtime::verifyTunnel() {
  const std::string url = "https://" + proxy::connectivityCheckHost() + "/generate_204";
  asio::post(probeIo_, [this, url] {
    std::exception_ptr error;
    long status = 0;
    try {
      status = blockingFetchStatus(url, kRoutedCheckMaximum, kRoutedCheckTimeout);
      if (status != 204) throw AppError(kUnexpectedCheck);
    } catch (...) {
      error = std::current_exception();
    }
    asio::post(queue_.executor(), [this, error, status] { routedCheckDone(error, status); });
  });
}

void Runtime::routedCheckDone(std::exception_ptr error, long) {
  if (error) return failAndRecover(kCheckFailed + describe(error), "routed-fetch");
  if (stopping_ || stopped_) return;
  if (!plan_) return failAndRecover(kPlanMissing, "active-plan");
  try {
    plan_->verifyActive();
  } catch (...) {
    return failAndRecover(describe(std::current_exception()), "active-plan");
  }
  state_ = vpn::HelperState::connected;
  message_ = "Native VPN is active.";
  stage_ = "connected";
  connectedAt_ = formatInternetDateTime(std::chrono::system_clock::now());
}

// ---- Failure and clean-up ----------------------------------------------------

void Runtime::failAndRecover(const std::string& message, const char* reason) {
  if (stopped_ || stopping_) return;  // the first failure wins
  failureStage_ = stage_;
  failureReason_ = reason;
  state_ = vpn::HelperState::error;
  message_ = message;
  try {
    cleanup();
  } catch (...) {
    message_ += " " + describe(std::current_exception());
  }
}

void Runtime::cleanup() {
  stage_ = "cleanup";
  stopping_ = true;
  tunReadSuspended_ = false;
  persistFairUse(true);
  if (tunWatch_) {
    std::error_code ignored;
    tunWatch_->cancel(ignored);
    tunWatch_->release();  // the descriptor stays with tunnel_
    tunWatch_.reset();
  }
  readArmed_ = false;
  recheck_.cancel();
  std::vector<std::uint64_t> ids;
  for (const auto& [id, flow] : flows_) ids.push_back(id);
  for (std::uint64_t id : ids) closeFlow(id);
  if (engine_ != nullptr) {
    mrp_free(std::exchange(engine_, nullptr));  // its closes find no flows
  }
  if (plan_) {
    try {
      plan_->restore();
    } catch (...) {
      stopping_ = false;
      stage_ = "recovery";
      throw AppError(kRecoveryIncomplete);
    }
  }
  networkActive_ = false;
  plan_.reset();
  tunnel_.reset();
  stopped_ = true;
}

Json Runtime::snapshot() {
  const double now = wallSeconds();
  const bool throttled = fairUse_.throttled(now);
  vpn::HelperStatus status;
  status.pid = ::getpid();
  status.state = state_;
  status.stage = stage_;
  status.connected = state_ == vpn::HelperState::connected && networkActive_ && probeAuthenticated_;
  status.networkActive = networkActive_;
  status.probeAuthenticated = probeAuthenticated_;
  status.message = message_;
  status.interface = interface_;
  status.connectedAt = connectedAt_;
  status.latency = latency_;
  status.fairUse = vpn::FairUseReport{throttled, static_cast<std::uint64_t>(fairUse_.total(kDayWindow, now)),
                                      static_cast<std::uint64_t>(fairUse_.total(kMonthWindow, now)),
                                      throttled ? kThrottledMessage : kUnlimitedMessage};
  status.failureStage = failureStage_;
  status.failureReason = failureReason_;
  return vpn::toJson(status);
}

void Runtime::handleControl(const ControlRequest& request, Complete complete) {
  if (request.method == "GET" && request.path == "/status") return complete(200, snapshot(), nullptr);
  if (request.method == "POST" && request.path == "/stop") return stop(std::move(complete));
  complete(404, Json{{"message", kUnknownRequest}}, nullptr);
}

void Runtime::stop(Complete complete) {
  try {
    cleanup();
  } catch (...) {
    state_ = vpn::HelperState::error;
    message_ = describe(std::current_exception());
    failureStage_ = "recovery";
    return complete(500, snapshot(), nullptr);
  }
  state_ = vpn::HelperState::stopped;
  message_ = "Routes and DNS were restored.";
  complete(200, snapshot(), [this] {
    auto timer = std::make_shared<asio::steady_timer>(queue_.executor(), kExitAfterStop);
    timer->async_wait([this, timer](const std::error_code&) { exitHelper(0); });
  });
}

void Runtime::listenerFailed() { terminationExit(1); }

void Runtime::terminationExit(int failureStatus) {
  int status = 0;
  try {
    cleanup();
  } catch (...) {
    std::fputs(kRecoveryFailedLine, stderr);
    status = 1;
  }
  exitHelper(failureStatus != 0 ? failureStatus : status);
}

void Runtime::exitHelper(int status) {
  listener_->cancel();
  timer_.cancel();
  recheck_.cancel();
  std::error_code ignored;
  signals_.cancel(ignored);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace mb::helper
