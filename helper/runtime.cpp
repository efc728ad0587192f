// The runtime's set-up, status, failure and clean-up, and the control
// requests.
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
#include "vpn/helper_command.h"

namespace mb::helper {
namespace {

// The name buffer mr_tun_io_open fills.
constexpr std::size_t kInterfaceBuffer = 64;

constexpr const char* kCannotResolve = "The VPN server name could not be resolved.";
constexpr const char* kNoEndpointPassed = "No resolved VPN endpoint passed the authenticated HTTP proxy probe.";
constexpr const char* kUnexpectedCheck = "The routed HTTPS verification returned an unexpected response.";
// A prefix, not a sentence: verifyThroughTunnel appends the description of the underlying error,
// so it ends in a colon and a space.
constexpr const char* kCheckFailed = "Traffic through the native tunnel could not be verified: ";
constexpr const char* kPlanMissing = "The tunnel network transaction is missing.";
constexpr const char* kRecoveryIncomplete =
    "VPN route/DNS recovery is incomplete; the root-owned recovery journal was retained.";

using Stage = vpn::HelperStage;
using Reason = vpn::FailureReason;

// The request names `known`: its method and path exactly as written.
bool is(const ControlRequest& request, const vpn::HelperRequest& known) {
  // The comparison is case-sensitive and ignores nothing, so a path with a trailing slash or a
  // query string is a different request and ends in the 404.
  return request.method == known.method && request.path == known.path;
}

}  // namespace

// Members are initialised in the order the class declares them. The parameter is moved into
// configuration_ first, so node_ must copy from the member, not from the emptied parameter.
// probeWork_ needs probeIo_ built before it and keeps its run() from returning while no job is
// posted.
Runtime::Runtime(asio::io_context& io, vpn::HelperConfiguration configuration)
    : io_(io),
      queue_(io),
      configuration_(std::move(configuration)),
      node_(configuration_.node),
      probeWork_(asio::make_work_guard(probeIo_)),
      bridge_(queue_, fairUse_, *this),
      watchers_(queue_, probeIo_, configuration_.parent, *this) {
  queue_.markForProxies();
  try {
    fairUse_.attach(std::make_unique<FairUseDirectory>(kStorageRoot, kStorageDirectory, kLedgerName, ::geteuid() == 0));
  } catch (...) {
    // Without storage (or with an unreadable ledger) the helper runs on an
    // empty ledger; storage failures never stop the tunnel.
  }
  // Created before the probe thread exists: if this throws, the members are destroyed without a
  // running std::thread among them, which would terminate the process.
  listener_ = std::make_unique<ControlServer>(queue_, configuration_.token, *this, configuration_.parent.uid);
}

// The work guard goes and the context stops before the join, or run() would wait for more jobs. A
// job already running is not interrupted, so the join lasts until that job returns.
Runtime::~Runtime() {
  probeWork_.reset();
  probeIo_.stop();
  if (probeThread_.joinable()) probeThread_.join();
}

void Runtime::start() {
  probeThread_ = std::thread([this] { probeIo_.run(); });
  // The caller's thread touches no session state: the watchers, the listener and the first step
  // all start on the queue, where the later handlers also run.
  asio::post(queue_.executor(), [this] {
    watchers_.start();
    listener_->start();
    // The listener is ready once it listens, which its creation did.
    if (!startedSetup_) {
      startedSetup_ = true;
      state_ = vpn::HelperState::connecting;
      runSetup(0);
    }
  });
}

// ---- Set-up ------------------------------------------------------------------

// The set-up in order. A step's errors fail the session with its reason,
// the status showing its stage.
const Runtime::SetupStep Runtime::kSetup[] = {
    {Stage::resolve, Reason::setup, &Runtime::resolveServer},
    {Stage::proxyProbe, Reason::setup, &Runtime::probeServer},
    {Stage::proxyProbe, Reason::setup, &Runtime::noteDefaultRoutes},
    {Stage::utun, Reason::setup, &Runtime::openTunnel},
    {Stage::networkPlan, Reason::setup, &Runtime::applyPlan},
    {Stage::routedHttps, Reason::routedFetch, &Runtime::verifyThroughTunnel},
    {Stage::routedHttps, Reason::activePlan, &Runtime::verifyPlan},
    {Stage::connected, Reason::setup, &Runtime::markConnected},
};

// Steps form a chain: each one's done callback starts the next. A step that finishes at once calls
// it from inside run, so after a passed probe steps 2, 3 and 4 nest in one queue handler, until
// step 5 posts to the probe thread. The table has eight entries, so markConnected at index 7 leads
// to step 8, which returns here.
void Runtime::runSetup(std::size_t step) {
  // A late result after a stop, or the end of the set-up.
  if (stopping_ || stopped_ || step == std::size(kSetup)) return;
  const SetupStep& current = kSetup[step];
  stage_ = current.stage;
  StepDone done = [this, step](std::exception_ptr error) {
    // The reason is looked up by the captured index, so an asynchronous error is charged to the
    // step that reported it.
    if (error) return failAndRecover(describe(error), kSetup[step].failureReason);
    runSetup(step + 1);
  };
  // Steps may throw instead of reporting through done. When steps are nested, the inner call
  // catches its own step's throw, so the outer step's reason is not used for it.
  try {
    (this->*current.run)(std::move(done));
  } catch (...) {
    failAndRecover(describe(std::current_exception()), current.failureReason);
  }
}

// Resolves the server's name on the probe thread.
void Runtime::resolveServer(StepDone done) {
  // The server and port are copied into the job because node_ belongs to the queue and must not be
  // read on the probe thread.
  asio::post(probeIo_, [this, server = node_.server, port = node_.port, done = std::move(done)] {
    std::exception_ptr error;
    std::vector<std::string> addresses;
    try {
      addresses = proxy::endpoints::resolve(server, port);
    } catch (...) {
      // Whatever the resolver threw is replaced by one fixed sentence; the original detail does
      // not reach the status.
      error = std::make_exception_ptr(AppError(kCannotResolve));
    }
    // addresses_ is written back on the queue. If a stop came meanwhile, done does no harm to the
    // order: both runSetup and failAndRecover return on the stop flags.
    asio::post(queue_.executor(), [this, error, addresses = std::move(addresses), done] {
      addresses_ = addresses;
      done(error);
    });
  });
}

// Works on a copy. For server "vpn.example", port 443, TLS on and WebSocket with no names set, the
// result connects to the address, with server name "vpn.example" and Host "vpn.example:443". Names
// already configured are kept.
proxy::ProxyNode probeNodeFor(const proxy::ProxyNode& node, const std::string& address) {
  proxy::ProxyNode probe = node;
  probe.server = address;
  // TLS and WebSocket keep the server's name while the connection goes to
  // the resolved address.
  const bool tls = node.tls ? *node.tls : asciiLower(node.type) == "trojan";
  if (tls && (!node.serverName || node.serverName->empty())) probe.serverName = node.server;
  if (asciiLower(node.network.value_or("tcp")) == "ws" && (!node.wsHost || node.wsHost->empty())) {
    // A colon in the server marks an IPv6 literal, which needs brackets so that its own colons are
    // not confused with the one before the port.
    const bool literal6 = node.server.find(':') != std::string::npos;
    probe.wsHost = (literal6 ? "[" + node.server + "]" : node.server) + ":" + std::to_string(node.port);
  }
  return probe;
}

// Probes the first addresses one after another; the first that passes
// becomes the session's server.
void Runtime::probeServer(StepDone done) { probeAddress(0, std::move(done)); }

void Runtime::probeAddress(std::size_t index, StepDone done) {
  if (stopping_ || stopped_) return;
  // With six addresses, indexes 0 to 3 are probed and index 4 ends the step with the error. An
  // empty list fails at index 0 without a probe.
  if (index >= std::min(addresses_.size(), kMaxProbedAddresses)) {
    return done(std::make_exception_ptr(AppError(kNoEndpointPassed)));
  }
  // Built from configuration_.node, which still holds the configured name, so each attempt starts
  // from the same node and differs only in its address.
  proxy::ProxyNode probeNode = probeNodeFor(configuration_.node, addresses_[index]);
  proxy::HTTPProxyProbe::create(probeIo_, probeNode, kProbeSeconds,
                                [this, index, probeNode, done = std::move(done)](proxy::ProbeOutcome outcome) {
                                  asio::post(queue_.executor(), [=, this] {
                                    if (stopping_ || stopped_) return;  // a late result after a stop
                                    if (outcome.error) return probeAddress(index + 1, done);
                                    // node_ must be replaced before done runs: openTunnel passes
                                    // its server to the bridge and the plan, and connect() uses it
                                    // for each flow.
                                    node_ = probeNode;
                                    latency_ = static_cast<std::int64_t>(std::trunc(outcome.latencyMs));
                                    probeAuthenticated_ = true;
                                    watchers_.probeThrough(probeNode);
                                    done(nullptr);
                                  });
                                })
      ->start();
}

// The physical default routes before the tunnel, which the watchers compare.
void Runtime::noteDefaultRoutes(StepDone done) {
  watchers_.expectDefaultRoutes(defaultFingerprint());
  done(nullptr);
}

// Opens the tunnel, gives it its addresses and starts the flow bridge on it.
void Runtime::openTunnel(StepDone done) {
  char name[kInterfaceBuffer] = {};
  FlowBridge::Tunnel tunnel(mr_tun_io_open(name, sizeof name));
  if (!tunnel) throw AppError(texts::kTunnelCreateFailed);
  // Set only once the device is open, so the status shows no interface name after a failed open.
  interface_ = name;
  configureTunnelInterface(interface_);
  bridge_.start(std::move(tunnel), node_.server, node_.port);
  // Until this line succeeds plan_ is null, and cleanup then skips the restoration. Building the
  // plan comes before applyPlan, so a failure halfway through apply() finds a plan to restore.
  plan_ = std::make_unique<netplan::NetworkPlan>(interface_, std::vector<std::string>{node_.server},
                                                 netplan::kJournalLocation, netplan::makeLinuxTools(interface_));
  done(nullptr);
}

// Routes the traffic into the tunnel: the one step whose failure may leave
// the network changed, so the network counts as active before it.
void Runtime::applyPlan(StepDone done) {
  networkActive_ = true;
  plan_->apply();
  done(nullptr);
}

// Fetches a page through the tunnel on the probe thread.
void Runtime::verifyThroughTunnel(StepDone done) {
  message_ = "Verifying traffic through the configured tunnel.";
  const std::string url = "https://" + proxy::connectivityCheckHost() + "/generate_204";
  asio::post(probeIo_, [this, url, done = std::move(done)] {
    std::exception_ptr error;
    try {
      const long status = blockingFetchStatus(url, kRoutedCheckMaximum, kRoutedCheckTimeout);
      // Only 204 passes. A page answered with 200, such as a login page put in the way, fails the
      // check although the fetch itself succeeded.
      if (status != 204) throw AppError(kUnexpectedCheck);
    } catch (...) {
      error = std::make_exception_ptr(AppError(kCheckFailed + describe(std::current_exception())));
    }
    asio::post(queue_.executor(), [error, done] { done(error); });
  });
}

void Runtime::verifyPlan(StepDone done) {
  // plan_ is null before openTunnel and again after a completed clean-up.
  if (!plan_) throw AppError(kPlanMissing);
  plan_->verifyActive();
  done(nullptr);
}

// The last step: only here does connected() become true, so the state stays connecting during the
// check through the tunnel.
void Runtime::markConnected(StepDone done) {
  state_ = vpn::HelperState::connected;
  message_ = "Native VPN is active.";
  connectedAt_ = formatInternetDateTime(std::chrono::system_clock::now());
  done(nullptr);
}

// ---- Failure and clean-up ----------------------------------------------------

void Runtime::failAndRecover(const std::string& message, vpn::FailureReason reason) {
  if (stopped_ || stopping_) return;  // the first failure wins
  // Saved before cleanup() overwrites stage_, so the status still tells where the session failed.
  failureStage_ = stage_;
  failureReason_ = reason;
  state_ = vpn::HelperState::error;
  message_ = message;
  try {
    cleanup();
  } catch (...) {
    // The first cause stays in front: a failed probe followed by a failed restoration reads as
    // both sentences, joined by a space.
    message_ += " " + describe(std::current_exception());
  }
}

// Stops the flows first, then restores the network, and closes the tunnel only after that.
// stopping_ is set before the bridge stops, so failures reported from then on are ignored. There
// is no guard against a second call: after a success plan_ is null and the restoration is skipped,
// but the save, the bridge's stop and closeTunnel() run again and must tolerate it.
void Runtime::cleanup() {
  stage_ = vpn::HelperStage::cleanup;
  stopping_ = true;
  fairUse_.save(true);
  bridge_.stop();
  if (plan_) {
    try {
      plan_->restore();
    } catch (...) {
      // plan_ and networkActive_ are left as they are, so a later stop or termination calls
      // restore() on the same plan again. The tunnel also stays open.
      stopping_ = false;
      stage_ = vpn::HelperStage::recovery;
      throw AppError(kRecoveryIncomplete);
    }
  }
  networkActive_ = false;
  plan_.reset();
  bridge_.closeTunnel();
  stopped_ = true;
}

Json Runtime::snapshot() {
  // One reading of the clock serves the throttle and both totals, so the figures in a reply belong
  // to the same moment.
  const double now = wallSeconds();
  FairUseLedger& ledger = fairUse_.ledger();
  const bool throttled = ledger.throttled(now);
  vpn::HelperStatus status;
  status.pid = ::getpid();
  status.state = state_;
  status.stage = stage_;
  // Stricter than connected(), which looks at the state alone: the network must also be active and
  // the probe passed.
  status.connected = state_ == vpn::HelperState::connected && networkActive_ && probeAuthenticated_;
  status.networkActive = networkActive_;
  status.probeAuthenticated = probeAuthenticated_;
  status.message = message_;
  status.interface = interface_;
  status.connectedAt = connectedAt_;
  status.latency = latency_;
  status.fairUse = vpn::FairUseReport{throttled, static_cast<std::uint64_t>(ledger.total(kDayWindow, now)),
                                      static_cast<std::uint64_t>(ledger.total(kMonthWindow, now)),
                                      throttled ? kThrottledMessage : kUnlimitedMessage};
  status.failureStage = failureStage_;
  status.failureReason = failureReason_;
  return vpn::toJson(status);
}

void Runtime::handleControl(const ControlRequest& request, Complete complete) {
  if (is(request, vpn::kStatusRequest)) return complete(200, snapshot(), nullptr);
  if (is(request, vpn::kStopRequest)) return stop(std::move(complete));
  complete(404, Json{{"message", kUnknownRequest}}, nullptr);
}

// Also valid after a failure or during set-up, as cleanup() does not depend on the state. If the
// restoration fails, the answer is 500 and the helper keeps running, so the app can send the stop
// again.
void Runtime::stop(Complete complete) {
  try {
    cleanup();
  } catch (...) {
    state_ = vpn::HelperState::error;
    message_ = describe(std::current_exception());
    failureStage_ = vpn::HelperStage::recovery;
    return complete(500, snapshot(), nullptr);
  }
  state_ = vpn::HelperState::stopped;
  message_ = "Routes and DNS were restored.";
  complete(200, snapshot(), [this] {
    // The handler holds the timer's shared pointer. Without it the timer would be destroyed on
    // leaving this callback, and its wait would be cancelled at once.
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
  // The caller's nonzero status wins. listenerFailed passes 1 and exits with 1 even if the network
  // was restored; terminate passes 0 and exits with 0 after a restoration, or 1 if it failed.
  exitHelper(failureStatus != 0 ? failureStatus : status);
}

// _exit runs no destructors and flushes no stdio buffers, so both are dealt with by hand here. The
// probe thread is not joined, so a fetch still blocking there does not delay the exit.
void Runtime::exitHelper(int status) {
  listener_->cancel();
  watchers_.cancel();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// ---- What the flow bridge and the watchers see -------------------------------

void Runtime::bridgeFailed(const std::string& message, vpn::FailureReason reason) { failAndRecover(message, reason); }

std::unique_ptr<FlowLink> Runtime::connect(const std::string& host, std::uint16_t port, bool udp) {
  return proxyLink(node_, host, port, udp, queue_);
}

void Runtime::tickFlows() { bridge_.tick(); }
void Runtime::checkpointFairUse() { fairUse_.save(false); }
void Runtime::terminate() { terminationExit(0); }
void Runtime::watcherFailed(const std::string& message, vpn::FailureReason reason) { failAndRecover(message, reason); }
// False during clean-up, so the watchers need not take the restoration of the routes for a change
// made from outside. It is true again if that restoration failed.
bool Runtime::watchingNetwork() const { return networkActive_ && !stopping_; }
// The runtime keeps ownership and cleanup() destroys the plan, so the pointer must be fetched anew
// for each use and may be null.
netplan::NetworkPlan* Runtime::activePlan() { return plan_.get(); }
bool Runtime::connected() const { return state_ == vpn::HelperState::connected; }
bool Runtime::ending() const { return stopping_ || stopped_; }
// The cast drops the fraction, as the set-up probe's trunc does: 41.9 is reported as 41.
void Runtime::healthPassed(double latencyMs) { latency_ = static_cast<std::int64_t>(latencyMs); }

}  // namespace mb::helper
