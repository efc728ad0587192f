// The root helper's one object: for one session it owns the control
// listener, the tunnel descriptor, the packet engine, the network plan, the
// flows and the fair-use ledger, and the status the app reads. It brings the
// tunnel up in a fixed order, carries every flow through its own proxy
// connection, watches the app, the default route, the plan and the proxy's
// health, and restores the network on every way out.
//
// Everything runs on one serial queue over the helper's io_context, which
// the main thread runs; name resolution, probes and the check through the
// tunnel run on a probe thread and hand their results back to the queue.
// The runtime lives until the process ends through exitHelper() (_exit), so
// its own handlers refer to it directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "base/core/json_util.h"
#include "base/core/unique_fd.h"
#include "helper/control_server.h"
#include "helper/fair_use_ledger.h"
#include "helper/fair_use_storage.h"
#include "netplan/network_plan.h"
#include "packet/mr_packet.h"
#include "proxy/connection.h"
#include "proxy/serial_queue.h"
#include "vpn/helper_status.h"
#include "vpn/session_file.h"

namespace mb::helper {

// The tick that drives the engine's clock, pacing and the checks.
inline constexpr std::chrono::milliseconds kTickInterval{100};
// Duty periods, in ticks.
inline constexpr std::uint64_t kCheckpointTicks = 50;   // fair-use checkpoint, 5 s
inline constexpr std::uint64_t kParentCheckTicks = 10;  // the app still runs, 1 s
inline constexpr std::uint64_t kNetworkCheckTicks = 100;  // default route and plan, 10 s
inline constexpr std::uint64_t kHealthTicks = 300;      // authenticated probe, 30 s
// Set-up probes and health probes wait this long for the proxy.
inline constexpr double kProbeSeconds = 10;
// Only the first addresses of the server are probed, one after another.
inline constexpr std::size_t kMaxProbedAddresses = 4;
// Two failed health probes in a row end the session.
inline constexpr int kHealthFailureLimit = 2;

// Flow bridge limits.
// A flow holding more undelivered download than this is aborted: the
// application stopped reading.
inline constexpr std::size_t kMaxPendingDownload = 16777216;
// One TCP write into the engine.
inline constexpr std::size_t kMaxEngineWrite = 32768;
// Reading a TCP flow's proxy connection pauses at this many pending bytes...
inline constexpr std::size_t kPauseDownload = 131072;
// ...and resumes at this many.
inline constexpr std::size_t kResumeDownload = 65535;
// Above this many queued upload bytes the tunnel is not read, so the
// applications' TCP windows fill and they slow down.
inline constexpr std::size_t kMaxHeldUploads = 1000000;
// A flow's bytes stay queued while its connection holds this many unsent:
// the proxy transport fails a connection beyond 4 MiB in flight.
inline constexpr std::size_t kMaxUnsentPerFlow = 1048576;
// While a congested connection holds a flow's uploads back, its writes free
// room within a millisecond or two; waiting for the next tick instead would
// cap a flow at one connection's worth of bytes per tick (near 100 Mbit/s).
inline constexpr std::chrono::milliseconds kCongestionRecheck{1};
// Tunnel frames read per readiness: one frame may carry a whole TCP window
// of segments, and what they bring should reach the proxy before more is
// read.
inline constexpr std::size_t kFramesPerRound = 4;

// After a confirmed stop the helper exits this long after its answer left.
inline constexpr std::chrono::milliseconds kExitAfterStop{50};

inline constexpr const char* kRecoveryFailedLine =
    "Marrowby: network recovery failed; retain /var/lib/marrowby-native/.root-network/journal.json.\n";

// The node a set-up probe uses for one resolved address: the address as the
// server, while TLS (when on, or unset on Trojan) and WebSocket keep the
// configured name as their server name and Host.
proxy::ProxyNode probeNodeFor(const proxy::ProxyNode& node, const std::string& address);

class Runtime final : public ControlHandler {
 public:
  // Opens the fair-use store (failures leave the helper without one) and
  // the control listener (failures throw).
  Runtime(asio::io_context& io, vpn::HelperConfiguration configuration);
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the watchers, the listener and the set-up on the queue; returns at once.
  void start();

  // The status reply of the control socket, written by the status codec.
  Json snapshot();

  void handleControl(const ControlRequest& request, Complete complete) override;
  void listenerFailed() override;

 private:
  struct Flow;
  // What an engine callback leaves for the queue.
  struct OpenEvent {
    std::uint64_t id;
    std::string host;
    std::uint16_t port;
    bool udp;
  };
  // Application bytes, kept in eventBytes_ until the events are handled.
  struct DataEvent {
    std::uint64_t id;
    std::size_t offset;
    std::size_t length;
  };
  struct CloseEvent {
    std::uint64_t id;
  };
  struct FinEvent {
    std::uint64_t id;
  };
  using EngineEvent = std::variant<OpenEvent, DataEvent, CloseEvent, FinEvent>;
  struct TunnelClose {
    void operator()(mr_tun_io* io) const { mr_tun_io_close(io); }
  };

  // Set-up and status.
  void setup();
  void probeAddress(std::vector<std::string> addresses, std::size_t index);
  void probePassed(const proxy::ProxyNode& probeNode, double latencyMs);
  void configureTunnel(const std::vector<std::string>& addresses);
  void verifyTunnel();
  void routedCheckDone(std::exception_ptr error, long status);
  void failAndRecover(const std::string& message, const char* reason);
  void cleanup();
  void stop(Complete complete);
  [[noreturn]] void exitHelper(int status);
  [[noreturn]] void terminationExit(int failureStatus);

  // Watchers.
  void startWatchers();
  void armTimer();
  void tick();
  // The default routes and the plan as set up; records the failure otherwise.
  bool networkStillOurs();
  void startHealthProbe();

  // Fair use.
  void noteTunneled(std::size_t bytes);
  void persistFairUse(bool force);

  // Flow bridge.
  static void onOpen(void* ctx, std::uint64_t id, const char* host, std::uint16_t port, int udp);
  static void onData(void* ctx, std::uint64_t id, const std::uint8_t* data, std::size_t length);
  static void onClose(void* ctx, std::uint64_t id);
  static void onOutput(void* ctx, const std::uint8_t* packet, std::size_t length);
  static void onFin(void* ctx, std::uint64_t id);
  static void onPacket(void* ctx, const std::uint8_t* packet, std::size_t length);
  void enqueue(EngineEvent event);
  void drainEngineEvents();
  void open(std::uint64_t id, const std::string& host, std::uint16_t port, bool udp);
  void closeFlow(std::uint64_t id);
  void pump(std::uint64_t id);
  void pumpAll();
  void upload(std::uint64_t id, const std::uint8_t* data, std::size_t length);
  void finishUpload(std::uint64_t id);
  void flushUploads();
  void armCongestionRecheck();
  void applyReadBackPressure();
  void armRead();
  void readPackets();
  void flushTunnel();
  bool sameFlow(std::uint64_t id, const std::weak_ptr<Flow>& flow) const;

  asio::io_context& io_;
  proxy::SerialQueue queue_;  // every field below is used on it only
  vpn::HelperConfiguration configuration_;
  proxy::ProxyNode node_;  // after set-up: the probe node with the server's passing address
  std::unique_ptr<ControlServer> listener_;

  // The probe thread: resolution, probes, the check through the tunnel.
  asio::io_context probeIo_;
  asio::executor_work_guard<asio::io_context::executor_type> probeWork_;
  std::thread probeThread_;

  mrp_engine* engine_ = nullptr;  // owned; freed in cleanup()
  std::unique_ptr<mr_tun_io, TunnelClose> tunnel_;  // the tunnel device
  std::string interface_;         // e.g. utun0; "" before the tunnel exists
  std::unique_ptr<asio::posix::stream_descriptor> tunWatch_;  // waits on tunnel_'s descriptor without owning it
  bool readArmed_ = false;
  bool flushPosted_ = false;  // a write of the tunnel's queued packets is queued
  std::unique_ptr<netplan::NetworkPlan> plan_;

  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point nextTick_;
  asio::steady_timer recheck_;  // flushes uploads held for a congested connection
  bool recheckArmed_ = false;
  asio::signal_set signals_;

  std::map<std::uint64_t, std::shared_ptr<Flow>> flows_;
  std::deque<EngineEvent> events_;  // engine callbacks not yet handled
  std::vector<std::uint8_t> eventBytes_;  // their application bytes; reused
  bool drainPosted_ = false;        // one handler for the events is queued
  bool uploadsDue_ = false;         // uploads were queued during this drain

  vpn::HelperState state_ = vpn::HelperState::starting;
  std::string stage_ = "listener";
  std::optional<std::string> failureStage_;
  std::optional<std::string> failureReason_;
  std::string message_ = "Checking the VPN server.";
  bool networkActive_ = false;     // from just before the plan is applied until it is restored
  bool probeAuthenticated_ = false;
  bool stopped_ = false;           // clean-up completed
  bool stopping_ = false;          // clean-up ran or runs; cleared only when a restoration failed
  bool startedSetup_ = false;
  std::string connectedAt_;
  std::optional<std::int64_t> latency_;  // milliseconds of the last passed probe
  int healthFailures_ = 0;
  std::uint64_t tickNumber_ = 0;
  bool healthRunning_ = false;
  std::string originalDefault_;  // the physical default routes before the tunnel

  FairUseLedger fairUse_;
  std::unique_ptr<FairUseDirectory> fairUseStore_;
  bool fairUseDirty_ = false;
  UploadScheduler uploads_;
  bool tunReadSuspended_ = false;
};

}  // namespace mb::helper
