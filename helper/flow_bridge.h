// The flow bridge: every packet-engine flow rides its own proxied
// connection. It owns the engine, the tunnel device it reads and writes,
// the flows, the queue of the engine's events, the paced uploads and the
// limits of both directions, and it sees the runtime only through Host.
//
// Downloads enter the engine within its capacity, and a TCP flow's proxy
// reading pauses while much of it waits; uploads are paced through the
// fair-use ledger, and the tunnel is not read while much of them waits.
// Packets move between the device and the engine in bounded rounds. A
// failure of the device, or a flow towards the proxy server itself, fails
// the whole session through Host; other failures end one flow.
//
// Everything runs on the runtime's serial queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "helper/fair_use.h"
#include "packet/mr_packet.h"
#include "proxy/bytes.h"
#include "proxy/node.h"
#include "proxy/serial_queue.h"
#include "vpn/helper_status.h"

namespace mb::helper {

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

// The packet engine's flat interface as a table: the helper drives
// kPacketEngine, and tests an engine of their own.
struct EngineCalls {
  mrp_engine* (*create)(void* ctx, mrp_callbacks callbacks);
  int (*input)(mrp_engine* engine, const std::uint8_t* packet, std::size_t length);
  void (*tick)(mrp_engine* engine, std::uint64_t nowMs);
  void (*remoteOpen)(mrp_engine* engine, std::uint64_t id);
  int (*remoteData)(mrp_engine* engine, std::uint64_t id, const std::uint8_t* data, std::size_t length);
  std::size_t (*remoteCapacity)(mrp_engine* engine, std::uint64_t id);
  void (*remoteClose)(mrp_engine* engine, std::uint64_t id);
  void (*remoteAbort)(mrp_engine* engine, std::uint64_t id);
  void (*destroy)(mrp_engine* engine);
};
inline constexpr EngineCalls kPacketEngine{&mrp_new,          &mrp_input,        &mrp_tick,
                                           &mrp_remote_open,  &mrp_remote_data,  &mrp_remote_capacity,
                                           &mrp_remote_close, &mrp_remote_abort, &mrp_free};

// One flow's proxied connection as the bridge uses it; the helper's wrap a
// proxy::ProxyConnection. The callbacks run on the bridge's queue, each read
// when it is to be called; onError is followed by nothing else.
class FlowLink {
 public:
  virtual ~FlowLink() = default;
  std::function<void()> onReady;                    // the destination is reachable
  std::function<void(proxy::ByteView)> onData;      // bytes from the destination
  std::function<void(std::exception_ptr)> onError;  // the connection failed
  std::function<void()> onClose;                    // the destination finished sending

  virtual void start() = 0;
  virtual void send(proxy::Bytes data) = 0;
  virtual void finishWriting() = 0;
  // Runs at once: no onData arrives while reading is off.
  virtual void setReadEnabled(bool enabled) = 0;
  // Ends the connection; no callback follows.
  virtual void close() = 0;
  // Bytes sent and not yet handed to the kernel.
  virtual std::size_t unsentBytes() const = 0;
};

// A FlowLink over a proxied connection to host:port through `node`, on `queue`.
std::unique_ptr<FlowLink> proxyLink(const proxy::ProxyNode& node, const std::string& host, std::uint16_t port,
                                    bool udp, proxy::SerialQueue& queue);

class FlowBridge {
 public:
  // What the bridge needs of the runtime.
  class Host {
   public:
    // Fails the whole session with a sentence and a failure reason; the
    // runtime then stops the bridge.
    virtual void bridgeFailed(const std::string& message, vpn::FailureReason reason) = 0;
    // A connection for one flow through the session's node, not started.
    virtual std::unique_ptr<FlowLink> connect(const std::string& host, std::uint16_t port, bool udp) = 0;

   protected:
    ~Host() = default;
  };

  struct TunnelClose {
    void operator()(mr_tun_io* io) const { mr_tun_io_close(io); }
  };
  using Tunnel = std::unique_ptr<mr_tun_io, TunnelClose>;

  FlowBridge(proxy::SerialQueue& queue, FairUse& fairUse, Host& host, const EngineCalls& engine = kPacketEngine);
  ~FlowBridge();
  FlowBridge(const FlowBridge&) = delete;
  FlowBridge& operator=(const FlowBridge&) = delete;

  // Creates the engine over `tunnel` and starts reading it. A flow towards
  // `server` (a numeric address) and `port` fails the session, since it
  // would carry the proxy's own traffic back into the tunnel. Throws
  // AppError when the engine cannot be created.
  void start(Tunnel tunnel, std::string server, std::uint16_t port);
  // The tick: the engine's clock, the paced uploads and the waiting downloads.
  void tick();
  // Closes every flow, frees the engine and stops waiting on the tunnel,
  // which stays open; then nothing more happens until a new start().
  void stop();
  // Closes the tunnel device (after the network no longer routes into it).
  void closeTunnel();
  bool running() const { return engine_ != nullptr; }

  // What tests look at.
  std::size_t flowCount() const { return flows_.size(); }
  bool tunnelReadSuspended() const { return tunReadSuspended_; }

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
  // A refusal of the device met inside an engine call, reported on the queue.
  enum class OutputFailure { none, overflow, write };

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
  void postFlush();
  void flushTunnel();
  void armWrite();
  void fail(const char* message, vpn::FailureReason reason);
  bool sameFlow(std::uint64_t id, const std::weak_ptr<Flow>& flow) const;

  proxy::SerialQueue& queue_;
  FairUse& fairUse_;
  Host& host_;
  const EngineCalls& calls_;

  mrp_engine* engine_ = nullptr;  // owned; freed by stop()
  Tunnel tunnel_;                 // the tunnel device
  std::unique_ptr<asio::posix::stream_descriptor> tunWatch_;  // waits on tunnel_'s descriptor without owning it
  std::string server_;            // the proxy server's numeric address
  std::uint16_t port_ = 0;        // and port
  bool stopped_ = false;          // stop() ran: late work does nothing
  bool readArmed_ = false;
  bool writeArmed_ = false;       // waiting until the device takes writes again
  bool flushPosted_ = false;      // a write of the tunnel's queued packets is queued
  OutputFailure outputFailure_ = OutputFailure::none;

  asio::steady_timer recheck_;  // flushes uploads held for a congested connection
  bool recheckArmed_ = false;

  std::map<std::uint64_t, std::shared_ptr<Flow>> flows_;
  std::deque<EngineEvent> events_;        // engine callbacks not yet handled
  std::vector<std::uint8_t> eventBytes_;  // their application bytes; reused
  bool drainPosted_ = false;              // one handler for the events is queued
  bool uploadsDue_ = false;               // uploads were queued during this drain
  UploadScheduler uploads_;
  bool tunReadSuspended_ = false;  // more than kMaxHeldUploads wait
};

}  // namespace mb::helper
