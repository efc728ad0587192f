// The flow bridge. Engine callbacks only copy and queue; the queue then
// opens, feeds and closes flows. Both directions push back: a TCP flow's
// proxy reading pauses while much of its download waits, and the tunnel is
// not read while much upload waits.
#include "helper/flow_bridge.h"

#include <algorithm>
#include <cerrno>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "base/core/app_error.h"
#include "helper/internal.h"
#include "proxy/connection.h"

namespace mb::helper {
namespace {

constexpr const char* kEngineFailed = "The native packet engine could not be created.";
constexpr const char* kProxyEscape = "The proxy escape route changed. Reconnect the VPN.";
constexpr const char* kTunnelClosed = "The native tunnel closed unexpectedly.";
constexpr const char* kReadFailed = "Reading the native tunnel failed.";
constexpr const char* kQueueOverflowed = "The native tunnel's output queue overflowed.";
constexpr const char* kWriteFailed = "Writing to the native tunnel failed.";
constexpr const char* kPartialWrite = "A native tunnel packet was only partially written.";

// A FlowLink over a ProxyConnection: the connection's callbacks forward to
// the link's until close() clears them.
class ProxyLink final : public FlowLink {
 public:
  explicit ProxyLink(std::shared_ptr<proxy::ProxyConnection> connection) : connection_(std::move(connection)) {
    proxy::ProxyConnection& c = *connection_;
    c.onReady = [this] {
      if (auto call = onReady) call();
    };
    c.onData = [this](proxy::ByteView chunk) {
      if (auto call = onData) call(chunk);
    };
    c.onError = [this](std::exception_ptr error) {
      // The close that follows an error is not the destination's.
      connection_->onClose = nullptr;
      if (auto call = onError) call(error);
    };
    c.onClose = [this] {
      if (auto call = onClose) call();
    };
  }
  ~ProxyLink() override { close(); }

  void start() override { connection_->start(); }
  void send(proxy::Bytes data) override { connection_->send(std::move(data)); }
  void finishWriting() override { connection_->finishWriting(); }
  void setReadEnabled(bool enabled) override { connection_->setReadEnabled(enabled); }
  void close() override {
    if (closed_) return;
    closed_ = true;
    connection_->onReady = nullptr;
    connection_->onData = nullptr;
    connection_->onError = nullptr;
    connection_->onClose = nullptr;
    connection_->close();
  }
  std::size_t unsentBytes() const override { return connection_->unsentBytes(); }

 private:
  std::shared_ptr<proxy::ProxyConnection> connection_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<FlowLink> proxyLink(const proxy::ProxyNode& node, const std::string& host, std::uint16_t port,
                                    bool udp, proxy::SerialQueue& queue) {
  return std::make_unique<ProxyLink>(proxy::ProxyConnection::create(node, host, port, udp, queue));
}

struct FlowBridge::Flow {
  std::unique_ptr<FlowLink> link;
  bool udp = false;
  std::deque<proxy::Bytes> pending;  // proxy-to-application chunks, oldest first
  std::size_t offset = 0;            // bytes of the first chunk already in the engine
  std::size_t bytes = 0;             // pending bytes not yet in the engine
  bool remoteEOF = false;            // the proxy side has closed
  bool paused = false;               // proxy reading is off (TCP back-pressure)
};

FlowBridge::FlowBridge(proxy::SerialQueue& queue, FairUse& fairUse, Host& host, const EngineCalls& engine)
    : queue_(queue), fairUse_(fairUse), host_(host), calls_(engine), recheck_(queue.executor()) {}

FlowBridge::~FlowBridge() {
  stop();
  closeTunnel();
}

void FlowBridge::start(Tunnel tunnel, std::string server, std::uint16_t port) {
  tunnel_ = std::move(tunnel);
  server_ = std::move(server);
  port_ = port;
  stopped_ = false;
  const mrp_callbacks callbacks{&FlowBridge::onOpen, &FlowBridge::onData, &FlowBridge::onClose,
                                &FlowBridge::onOutput, &FlowBridge::onFin};
  engine_ = calls_.create(this, callbacks);
  if (engine_ == nullptr) throw AppError(kEngineFailed);
  calls_.tick(engine_, monotonicMilliseconds());
  tunWatch_ = std::make_unique<asio::posix::stream_descriptor>(queue_.executor(), mr_tun_io_fd(tunnel_.get()));
  armRead();
}

void FlowBridge::stop() {
  stopped_ = true;
  tunReadSuspended_ = false;
  if (tunWatch_) {
    std::error_code ignored;
    tunWatch_->cancel(ignored);
    tunWatch_->release();  // the descriptor stays with tunnel_
    tunWatch_.reset();
  }
  readArmed_ = false;
  writeArmed_ = false;
  recheck_.cancel();
  std::vector<std::uint64_t> ids;
  for (const auto& [id, flow] : flows_) ids.push_back(id);
  for (std::uint64_t id : ids) closeFlow(id);
  if (engine_ != nullptr) calls_.destroy(std::exchange(engine_, nullptr));  // its closes find no flows
}

void FlowBridge::closeTunnel() { tunnel_.reset(); }

void FlowBridge::fail(const char* message, vpn::FailureReason reason) { host_.bridgeFailed(message, reason); }

void FlowBridge::tick() {
  if (engine_ == nullptr || stopped_) return;
  calls_.tick(engine_, monotonicMilliseconds());
  flushUploads();
  pumpAll();
}

// ---- Engine callbacks: copy, queue, return -----------------------------------

void FlowBridge::onOpen(void* ctx, std::uint64_t id, const char* host, std::uint16_t port, int udp) {
  if (ctx == nullptr || host == nullptr) return;
  static_cast<FlowBridge*>(ctx)->enqueue(OpenEvent{id, host, port, udp != 0});
}

void FlowBridge::onData(void* ctx, std::uint64_t id, const std::uint8_t* data, std::size_t length) {
  if (ctx == nullptr) return;
  auto* self = static_cast<FlowBridge*>(ctx);
  // The bytes wait in one buffer that every drain reuses.
  const std::size_t offset = self->eventBytes_.size();
  if (length > 0) self->eventBytes_.insert(self->eventBytes_.end(), data, data + length);
  self->enqueue(DataEvent{id, offset, length});
}

void FlowBridge::onClose(void* ctx, std::uint64_t id) {
  if (ctx == nullptr) return;
  static_cast<FlowBridge*>(ctx)->enqueue(CloseEvent{id});
}

// Packets go straight into the device's queue; one write of the queue
// follows the engine calls of this turn. A refusal is reported from the
// queue too, since the session's clean-up frees the engine this call runs in.
void FlowBridge::onOutput(void* ctx, const std::uint8_t* packet, std::size_t length) {
  if (ctx == nullptr || packet == nullptr) return;
  auto* self = static_cast<FlowBridge*>(ctx);
  if (!self->tunnel_ || self->stopped_) return;
  if (mr_tun_io_send(self->tunnel_.get(), packet, length) != 0 && self->outputFailure_ == OutputFailure::none) {
    self->outputFailure_ = errno == ENOBUFS ? OutputFailure::overflow : OutputFailure::write;
  }
  self->postFlush();
}

void FlowBridge::onPacket(void* ctx, const std::uint8_t* packet, std::size_t length) {
  auto* self = static_cast<FlowBridge*>(ctx);
  self->calls_.input(self->engine_, packet, length);
}

void FlowBridge::onFin(void* ctx, std::uint64_t id) {
  if (ctx == nullptr) return;
  static_cast<FlowBridge*>(ctx)->enqueue(FinEvent{id});
}

// The callbacks of one engine call share one hop to the queue, in order.
void FlowBridge::enqueue(EngineEvent event) {
  events_.push_back(std::move(event));
  if (drainPosted_) return;
  drainPosted_ = true;
  asio::post(queue_.executor(), [this] { drainEngineEvents(); });
}

void FlowBridge::drainEngineEvents() {
  drainPosted_ = false;
  while (!events_.empty()) {
    EngineEvent event = std::move(events_.front());
    events_.pop_front();
    std::visit(
        [this](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, OpenEvent>) {
            open(e.id, e.host, e.port, e.udp);
          } else if constexpr (std::is_same_v<T, DataEvent>) {
            upload(e.id, eventBytes_.data() + e.offset, e.length);
          } else if constexpr (std::is_same_v<T, CloseEvent>) {
            closeFlow(e.id);
          } else {
            finishUpload(e.id);
          }
        },
        event);
  }
  eventBytes_.clear();
  // The uploads of one engine call leave together.
  if (uploadsDue_) {
    uploadsDue_ = false;
    flushUploads();
  }
}

// ---- Flows -------------------------------------------------------------------

bool FlowBridge::sameFlow(std::uint64_t id, const std::weak_ptr<Flow>& flow) const {
  auto found = flows_.find(id);
  return found != flows_.end() && !flow.owner_before(found->second) && !found->second.owner_before(flow);
}

void FlowBridge::open(std::uint64_t id, const std::string& host, std::uint16_t port, bool udp) {
  if (stopped_ || engine_ == nullptr) return;
  // A flow to the proxy server itself would carry the proxy's own traffic
  // back into the tunnel.
  if (port == port_) {
    try {
      const auto destination = proxy::socks::hostBytes(host);
      const auto server = proxy::socks::hostBytes(server_);
      if (destination.first != 3 && destination == server) return fail(kProxyEscape, vpn::FailureReason::proxyEscape);
    } catch (...) {
      // Not comparable: not the server.
    }
  }
  auto flow = std::make_shared<Flow>();
  flow->udp = udp;
  flow->link = host_.connect(host, port, udp);
  flows_[id] = flow;
  const std::weak_ptr<Flow> weak = flow;
  FlowLink& link = *flow->link;
  link.onReady = [this, id, weak] {
    if (!sameFlow(id, weak)) return;
    if (engine_ != nullptr) calls_.remoteOpen(engine_, id);
    pump(id);
  };
  link.onData = [this, id, weak](proxy::ByteView chunk) {
    if (!sameFlow(id, weak)) return;
    std::shared_ptr<Flow> f = weak.lock();
    fairUse_.record(chunk.size());
    // Drop a flow whose application stopped reading.
    if (f->bytes + chunk.size() > kMaxPendingDownload) {
      if (engine_ != nullptr) calls_.remoteAbort(engine_, id);
      return closeFlow(id);
    }
    f->bytes += chunk.size();
    f->pending.push_back(proxy::toBytes(chunk));
    pump(id);
    if (sameFlow(id, weak) && !f->udp && !f->paused && f->bytes >= kPauseDownload) {
      f->paused = true;
      f->link->setReadEnabled(false);
    }
  };
  link.onError = [this, id, weak](std::exception_ptr) {
    if (!sameFlow(id, weak)) return;
    if (engine_ != nullptr) calls_.remoteAbort(engine_, id);
    closeFlow(id);
  };
  link.onClose = [this, id, weak] {
    if (!sameFlow(id, weak)) return;
    weak.lock()->remoteEOF = true;
    pump(id);
  };
  link.start();
}

void FlowBridge::closeFlow(std::uint64_t id) {
  auto found = flows_.find(id);
  if (found == flows_.end()) return;
  std::shared_ptr<Flow> flow = std::move(found->second);
  flows_.erase(found);
  FlowLink& link = *flow->link;
  link.onReady = nullptr;
  link.onData = nullptr;
  link.onError = nullptr;
  link.onClose = nullptr;
  link.close();
  uploads_.drop(id);
  applyReadBackPressure();
}

void FlowBridge::pump(std::uint64_t id) {
  if (engine_ == nullptr || stopped_) return;
  auto found = flows_.find(id);
  if (found == flows_.end()) return;
  std::shared_ptr<Flow> flow = found->second;
  Flow& f = *flow;
  FairUseLedger& ledger = fairUse_.ledger();
  while (!f.pending.empty()) {
    const proxy::Bytes& chunk = f.pending.front();
    const std::size_t capacity = calls_.remoteCapacity(engine_, id);
    const std::size_t remaining = chunk.size() - f.offset;
    std::size_t n;
    if (f.udp) {
      // A datagram enters whole or not at all.
      if (capacity < remaining) {
        calls_.remoteAbort(engine_, id);
        return closeFlow(id);
      }
      if (ledger.pace(static_cast<std::int64_t>(remaining), wallSeconds(), true) < static_cast<std::int64_t>(remaining)) {
        break;
      }
      n = remaining;
    } else {
      if (capacity == 0) break;
      n = std::min({capacity, remaining, kMaxEngineWrite});
      const std::int64_t granted = ledger.pace(static_cast<std::int64_t>(n), wallSeconds(), false);
      if (granted <= 0) break;
      n = static_cast<std::size_t>(granted);
    }
    if (calls_.remoteData(engine_, id, chunk.data() + f.offset, n) != 0) return closeFlow(id);
    f.offset += n;
    f.bytes -= n;
    if (f.offset == chunk.size()) {
      f.pending.pop_front();
      f.offset = 0;
    }
  }
  if (!f.udp) {
    if (f.bytes >= kPauseDownload && !f.paused) {
      f.paused = true;
      f.link->setReadEnabled(false);
    } else if (f.bytes <= kResumeDownload && f.paused) {
      f.paused = false;
      f.link->setReadEnabled(true);
    }
  }
  // The engine sends its FIN after everything it was given.
  if (f.remoteEOF && f.pending.empty()) {
    calls_.remoteClose(engine_, id);
    closeFlow(id);
  }
}

void FlowBridge::pumpAll() {
  std::vector<std::uint64_t> ids;
  ids.reserve(flows_.size());
  for (const auto& [id, flow] : flows_) ids.push_back(id);
  for (std::uint64_t id : ids) pump(id);
}

// ---- Uploads -----------------------------------------------------------------

void FlowBridge::upload(std::uint64_t id, const std::uint8_t* data, std::size_t length) {
  auto found = flows_.find(id);
  if (found == flows_.end()) return;
  if (length == 0) {
    found->second->link->send({});  // an empty datagram: neither counted nor paced
    return;
  }
  fairUse_.record(length);
  uploads_.enqueue(id, data, length, found->second->udp);
  applyReadBackPressure();
  uploadsDue_ = true;  // flushed once the engine call's events are handled
}

void FlowBridge::finishUpload(std::uint64_t id) {
  auto found = flows_.find(id);
  if (found == flows_.end()) return;
  // With bytes still queued the FIN rides on the flow's last chunk.
  if (uploads_.requestFin(id)) found->second->link->finishWriting();
}

void FlowBridge::flushUploads() {
  // A flow whose connection already holds much unsent waits, so that the
  // proxy transport never exceeds its bound; its bytes keep their place.
  bool waiting = false;
  auto congested = [this, &waiting](std::uint64_t id) {
    auto found = flows_.find(id);
    const bool full = found != flows_.end() && found->second->link->unsentBytes() >= kMaxUnsentPerFlow;
    waiting = waiting || full;
    return full;
  };
  for (UploadScheduler::Slice& slice : uploads_.flush(fairUse_.ledger(), wallSeconds(), congested)) {
    auto found = flows_.find(slice.id);
    if (found == flows_.end()) continue;
    found->second->link->send(std::move(slice.bytes));
    if (slice.fin) found->second->link->finishWriting();
  }
  if (waiting) armCongestionRecheck();
  applyReadBackPressure();
}

void FlowBridge::armCongestionRecheck() {
  if (recheckArmed_ || stopped_) return;
  recheckArmed_ = true;
  recheck_.expires_after(kCongestionRecheck);
  recheck_.async_wait(asio::bind_executor(queue_.executor(), [this](const std::error_code& error) {
    recheckArmed_ = false;
    if (!error && engine_ != nullptr && !stopped_) flushUploads();
  }));
}

void FlowBridge::applyReadBackPressure() {
  const bool suspend = uploads_.heldBytes() > kMaxHeldUploads;
  if (suspend == tunReadSuspended_ || !tunWatch_) return;
  tunReadSuspended_ = suspend;
  if (!suspend) armRead();
}

// ---- The tunnel --------------------------------------------------------------

void FlowBridge::armRead() {
  if (readArmed_ || !tunWatch_ || tunReadSuspended_ || stopped_) return;
  readArmed_ = true;
  tunWatch_->async_wait(asio::posix::stream_descriptor::wait_read,
                        asio::bind_executor(queue_.executor(), [this](const std::error_code& error) {
                          readArmed_ = false;
                          if (!error) readPackets();
                        }));
}

void FlowBridge::readPackets() {
  // A wait armed before the reads were suspended reads nothing.
  if (stopped_ || engine_ == nullptr || !tunnel_ || tunReadSuspended_) return;
  calls_.tick(engine_, monotonicMilliseconds());
  // The replies to what was read leave between the reads.
  const int read = mr_tun_io_receive(tunnel_.get(), &FlowBridge::onPacket, this, kFramesPerRound);
  if (read == MR_TUN_CLOSED) return fail(kTunnelClosed, vpn::FailureReason::tunRead);
  if (read < 0) return fail(kReadFailed, vpn::FailureReason::tunRead);
  pumpAll();
  flushTunnel();
  armRead();
}

void FlowBridge::postFlush() {
  if (flushPosted_) return;
  flushPosted_ = true;
  asio::post(queue_.executor(), [this] {
    flushPosted_ = false;
    flushTunnel();
  });
}

void FlowBridge::flushTunnel() {
  if (!tunnel_ || stopped_) return;
  switch (std::exchange(outputFailure_, OutputFailure::none)) {
    case OutputFailure::overflow: return fail(kQueueOverflowed, vpn::FailureReason::tunWrite);
    case OutputFailure::write: return fail(kWriteFailed, vpn::FailureReason::tunWrite);
    case OutputFailure::none: break;
  }
  const int written = mr_tun_io_flush(tunnel_.get());
  if (written == 0) return;
  // The device would block: what is queued waits for it.
  if (written < 0 && errno == EAGAIN) return armWrite();
  fail(written == MR_TUN_SHORT ? kPartialWrite : kWriteFailed, vpn::FailureReason::tunWrite);
}

void FlowBridge::armWrite() {
  if (writeArmed_ || !tunWatch_ || stopped_) return;
  writeArmed_ = true;
  tunWatch_->async_wait(asio::posix::stream_descriptor::wait_write,
                        asio::bind_executor(queue_.executor(), [this](const std::error_code& error) {
                          writeArmed_ = false;
                          if (!error) flushTunnel();
                        }));
}

}  // namespace mb::helper
